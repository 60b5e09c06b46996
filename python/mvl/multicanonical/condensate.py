"""The condensate of the H-type matrices reweighted to canonical couplings.

The walkers record the vector c (c_k = Tr M_k / N over the H-type
matrices) at every measurement; its length :math:`m = |c|` orders the phases that
break the symmetry of D -> -D and of the rotations of c. From the moments
<m>, <m^2> and <m^4> at any g2 follow the condensate, its susceptibility
N^2 (<m^2> - <m>^2) and its Binder cumulant U = 1 - n <m^4> / ((n + 2)
<m^2>^2) over the n = n_H components (0 for a Gaussian vector, 2 / (n + 2)
for a fixed length), each with the jackknife error of the run's units.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from ..analysis import binder_ratio
from .canonical import Samples, Units, _as_units, _density, _replica_sums, _spread

__all__ = ["condensate_distribution", "condensate_moments"]

Array = npt.NDArray[np.float64]


def condensate_moments(samples: Samples, m: Array, components: int, g2_grid: Array,
                       units: Units | int) -> tuple[Array, Array, Array]:  # fmt: skip
    """<m>, N^2 var(m) and U on the grid with their leave-one-unit-out samples.

    Parameters
    ----------
    samples : Samples
        The walkers' measurements and the weight they were drawn with.
    m : ndarray
        The length of the condensate, shape (walkers, measurements).
    components : int
        n_H, the number of components of the condensate.
    g2_grid : ndarray
        The couplings to reweight to.
    units : Units or int
        The jackknife's units, or a length of time blocks.

    Returns
    -------
    values, errors : ndarray
        Shape (3, grid): <m>, N^2 (<m^2> - <m>^2) and U.
    jack : ndarray
        The leave-one-unit-out values, shape (units, 3, grid).
    """
    units = _as_units(samples, units)
    n2 = float(samples.dim) ** 2

    def quantities(s: Array) -> Array:
        mean, m2, m4 = s[1] / s[0], s[2] / s[0], s[3] / s[0]
        return np.array([mean, n2 * (m2 - mean**2), binder_ratio(m2, m4, components)])

    values, replicas_out = [], []
    for g2 in g2_grid:
        total, replicas = _replica_sums(samples, float(g2), units, [m, m * m, m**4])
        values.append(quantities(total))
        replicas_out.append([quantities(r) for r in replicas])
    jack = np.transpose(np.array(replicas_out), (1, 2, 0))  # (units, 3, grid)
    return np.array(values).T, _spread(jack), jack


def condensate_distribution(samples: Samples, m: Array, g2: float, edges: Array) -> Array:
    """P_g2(m) on the bins ``edges``, a density normalised over all samples.

    Parameters
    ----------
    samples : Samples
        The walkers' measurements and the weight they were drawn with.
    m : ndarray
        The length of the condensate, shape (walkers, measurements).
    g2 : float
        The coupling to reweight to.
    edges : ndarray
        The edges of the bins of m.

    Returns
    -------
    ndarray
        The density in each bin; its area inside the edges is the canonical
        probability that m falls there.
    """
    return _density(samples.t2, samples.weight(samples.t2), g2, edges, of=m)
