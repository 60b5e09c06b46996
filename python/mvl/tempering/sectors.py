"""The sector check of a tempering run with fermions, replica by replica.

A configuration changes its sector (:class:`mvl.fermions.SectorCount`) only
by crossing a zero of det' D, where every rung's weight vanishes; an
exchange moves configurations between rungs without changing one. So a rung's
series of sectors can change as other replicas arrive while each replica
stays in its own sector: the check follows the replicas through the recorded
permutation, and a replica whose folded sector never changed gives the
message that a canonical chain in one sector gives
(:func:`mvl.fermions.sector_problems`).
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from ..fermions import sector_count
from ..results import TemperingResult

__all__ = ["replica_sectors", "replica_sector_problems"]


def replica_sectors(result: TemperingResult) -> npt.NDArray[np.int64] | None:
    """The sector of every replica at every measurement (measurements x replicas).

    Parameters
    ----------
    result : TemperingResult
        A run whose rungs recorded their ``sectors``.

    Returns
    -------
    numpy.ndarray of int64 or None
        Column k: the sector of replica k, wherever it was; None when the rungs
        recorded no sector.
    """
    recorded = [chain.sectors for chain in result.chains if chain.sectors is not None]
    if not recorded or len(recorded) < len(result.chains):
        return None
    by_rung = np.column_stack(recorded)
    rung_of_replica = np.argsort(result.replica, axis=1)  # result.replica[i, r]: the replica at rung r
    return np.take_along_axis(by_rung, rung_of_replica, axis=1).astype(np.int64)


def replica_sector_problems(result: TemperingResult) -> tuple[str, ...]:
    """One message per replica whose folded sector was the same at every measurement.

    Parameters
    ----------
    result : TemperingResult
        The run.

    Returns
    -------
    tuple of str
        The messages, each naming the replica and the rungs it visited; empty
        when every replica changed sector or nothing was recorded.
    """
    par = result.parameters
    counting = sector_count(par.p, par.q, par.dim, par.fermions)
    sectors = replica_sectors(result)
    if counting is None or sectors is None:
        return ()
    messages = []
    for k in range(sectors.shape[1]):
        for message in counting.problems(sectors[:, k]):
            visited = sorted({int(r) for r in np.nonzero(result.replica == k)[1]})
            messages.append(f"replica {k} (at rungs {', '.join(map(str, visited))}): {message}")
    return tuple(messages)
