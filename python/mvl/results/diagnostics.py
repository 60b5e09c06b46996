"""Runs that did not sample what they were asked to: the checks that decide
it, and the warnings that say so.

A chain that accepts almost nothing, or whose Tr D^2 never changes, repeats
one configuration: its means are those of that configuration and its error
bars (zero, or NaN from the Gamma method) mean nothing. A tempering run in
which a pair of rungs almost never exchanges, or a replica never travels
from one end of the ladder to the other and back, has not mixed across the
ladder: the rungs on either side of the gap are sampled by different
replicas, each possibly stuck where it started. The runners record these
messages in their results (and files) and emit them as warnings.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Iterable

import numpy as np

from .chain import ChainResult
from .tempering import TemperingResult

__all__ = [
    "LEAST_ACCEPTANCE",
    "ExchangeWarning",
    "FrozenChainWarning",
    "UntunedStepWarning",
    "emit",
    "exchange_problems",
    "frozen_chain_problems",
    "rung_couplings",
]

# Below this acceptance (of proposals, trajectories or exchanges) a chain or
# a pair of rungs counts as frozen.
LEAST_ACCEPTANCE = 0.01


class FrozenChainWarning(UserWarning):
    """A chain (or a rung, or a point of a scan) did not move in its measured part.

    It accepted under 1 % of its proposals (trajectories) in its measured part,
    or its Tr D^2 never changed: its results describe one configuration, not
    the ensemble. The message says what to change and is kept in the result's
    ``warnings`` and in its file.

    See Also
    --------
    mvl.run_chain : Whose ``tune`` and ``scale`` the message suggests changing.
    """


class ExchangeWarning(UserWarning):
    """A tempering run did not mix across its ladder.

    A neighbour pair exchanged in under 1 % of its attempts, or a replica made
    no round trip between the two ends of the ladder; the message names the
    rungs and is kept in the result's ``warnings`` and in its file.

    See Also
    --------
    mvl.run_tempering : The run that warns.
    """


class UntunedStepWarning(UserWarning):
    """An HMC chain could not adapt its step size as it would by default.

    Its thermalisation is shorter than one tuning block, so it keeps the step it
    was given (``scale``).

    See Also
    --------
    mvl.run_chain : Whose ``tune`` defaults to True for HMC.
    """


_ADVICE = {
    "metropolis": "tune the proposal scale (tune=True, --tune), start from a smaller scale, "
    "or thermalise longer",
    "hmc": "let the step size adapt (tune=True, the default for HMC), start from a smaller step (scale), "
    "or thermalise longer",
}


def frozen_chain_problems(result: ChainResult) -> tuple[str, ...]:
    """What makes this chain frozen, as one message (empty when it is not).

    Frozen: the acceptance of the measured part below LEAST_ACCEPTANCE, or
    a Tr D^2 series that takes one value throughout (two measurements at
    least). Type (0, 0), whose D is 0, has nothing to sample and never counts.
    """
    par = result.parameters
    if par.p + par.q == 0 or result.measurements < 2:
        return ()
    reasons = []
    acceptance = float(np.mean(result.acceptance))
    if acceptance < LEAST_ACCEPTANCE:  # False for NaN: no proposals were counted
        units = "trajectories" if par.sampler == "hmc" else "proposals"
        reasons.append(f"accepted {100 * acceptance:.2g} % of its {units} in the measured part")
    if np.ptp(result.trace_d2) == 0.0:
        reasons.append(f"its Tr D^2 took one value at all {result.measurements} measurements")
    if not reasons:
        return ()
    scale = f"{par.sampler} at scale {result.scale_used:.3g}{' (tuned)' if par.tune else ''}"
    return (
        f"frozen chain ({scale}): {' and '.join(reasons)}, so its measurements repeat one configuration "
        f"and their errors mean nothing; {_ADVICE.get(par.sampler, _ADVICE['metropolis'])}",
    )


def rung_couplings(result: TemperingResult, r: int) -> str:
    """'g2 = ...' of rung r, with ', k = ...' in a ladder of the number of flavours."""
    flavours = result.parameters.flavours
    return f"g2 = {result.ladder[r]:.4g}" + (f", k = {flavours[r]}" if flavours else "")


def _pair(result: TemperingResult, k: int) -> str:
    """'rungs k (g2 = ...) and k + 1 (g2 = ...): A % of n attempts'."""
    return (f"rungs {k} ({rung_couplings(result, k)}) and {k + 1} ({rung_couplings(result, k + 1)}): "
            f"{100 * result.swap_acceptance[k]:.2g} % of {result.swap_attempts[k]} attempts")  # fmt: skip


def _travels(result: TemperingResult, replica: int) -> str:
    """Where a replica went during the measurements: 'replica j (stayed at rung r, g2 = ...)' or its range."""
    visited = np.nonzero(result.replica == replica)[1]
    low, high = int(visited.min()), int(visited.max())
    g2, flavours = result.ladder, result.parameters.flavours
    if low == high:
        return f"replica {replica} (stayed at rung {low}, {rung_couplings(result, low)})"
    span = f", k = {flavours[low]} .. {flavours[high]}" if flavours else ""
    return f"replica {replica} (between rungs {low} and {high}, g2 = {g2[low]:.4g} .. {g2[high]:.4g}{span})"


def exchange_problems(result: TemperingResult) -> tuple[str, ...]:
    """What keeps a tempering run from mixing across its ladder, one message
    per kind of problem (empty when it mixed, or measured nothing).

    A neighbour pair whose exchanges were accepted in under LEAST_ACCEPTANCE
    of its attempts, and the replicas that made no round trip between the
    two ends of the ladder, each with the rungs it visited.
    """
    if result.replica.shape[0] == 0:
        return ()
    problems = []
    acceptance = result.swap_acceptance
    stuck = [k for k, a in enumerate(acceptance) if not math.isnan(a) and a < LEAST_ACCEPTANCE]
    if stuck:
        pairs = "; ".join(_pair(result, k) for k in stuck)
        problems.append(f"exchanges under {100 * LEAST_ACCEPTANCE:g} % between {pairs}; put more rungs, "
                        "closer together, across that stretch of the ladder")  # fmt: skip
    lost = [j for j, trips in enumerate(result.round_trips) if trips == 0]
    if lost:
        travels = "; ".join(_travels(result, j) for j in lost)
        problems.append(f"no round trip between the ends of the ladder by {travels}; run longer, or use more "
                        "rungs, closer together")  # fmt: skip
    return tuple(problems)


def emit(messages: Iterable[str], category: type[Warning], where: str = "", stacklevel: int = 3) -> None:
    """Warn once per message, each prefixed by ``where`` (the rung or point it concerns)."""
    for message in messages:
        warnings.warn(f"{where}{message}", category, stacklevel=stacklevel)
