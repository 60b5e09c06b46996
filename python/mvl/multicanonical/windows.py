"""Overlapping windows of Tr D^2: their weights, the exchange of walkers
between neighbours, the joined W and the weight of the pooled samples.

The range of the recursion's K bins is cut into ``windows`` windows of m
bins each, neighbours sharing about ``overlap`` m bins (replica-exchange
Wang-Landau, T. Vogel, Y. W. Li, T. Wuest and D. P. Landau, Phys. Rev. Lett.
110 (2013) 210603). Window j has its own W_j on its own m nodes; beyond an
inner end of a window W_j rises by ``WALL_RISE`` per bin width more steeply
than the steepest slope of W, so that its walkers stay inside: the density
they sample there, n(T) exp(-W_j(T)), falls by at least exp(-WALL_RISE) per
bin, since ln n(T) changes no faster than the W that flattens it (the
canonical slopes g2 of the interval; at large N a bin spans so much Tr D^2
that WALL_RISE alone would not outweigh them) (the wall is part of the weight they sample, so
nothing is lost for reweighting); at the outer ends of the range W_j keeps the
canonical slopes of the interval's ends, as a single window does.

A walk across a window of width w/k takes of order k^2 less time than across
w. Configurations still cross the whole range: after every sweep, walkers of
neighbouring windows (of the same chain, alternately the pairs (0, 1),
(2, 3), ... and (1, 2), (3, 4), ...) swap windows with probability

    min(1, exp(W_i(T_a) + W_j(T_b) - W_i(T_b) - W_j(T_a)))

for walker a in window i and walker b in window j (g4 Tr D^4 is common to
both weights and cancels), which keeps every window's distribution exactly
its own. Walker w belongs to chain w mod walkers; a chain's walkers only
ever trade windows among themselves, so chains are independent Markov chains
(given the frozen weights): the units of the jackknife.

The pooled samples of all windows, with N_j samples drawn under W_j, have
the density sum_j N_j exp(-W_j(T) - g4 T4) / Z_j in configuration space;
reweighting sample n to the canonical ensemble at g2 takes the factor
exp(W_mix(T_n) - g2 T_n) with

    W_mix(T) = -ln sum_j (N_j / Z_j) exp(-W_j(T)),

and the Z_j solve the self-consistent (multistate Bennett) equations

    Z_j = sum_n exp(-W_j(T_n) + W_mix(T_n)),

(Shirts and Chodera, J. Chem. Phys. 129 (2008) 124105), exact for any W_j;
they are solved by Newton's method.
With one window W_mix = W_1 up to a constant.
"""

from __future__ import annotations

import math
import warnings

import numpy as np
import numpy.typing as npt
from .weight import WeightTable

__all__ = ["Mixture", "join", "layout", "piece", "swap_windows"]

Array = npt.NDArray[np.float64]

# Rise of W per bin width beyond an inner end of a window, beyond the steepest
# slope of W: the walkers' density falls there by exp(-30) per bin.
WALL_RISE = 30.0
# The self-consistent equations of the pooled samples are solved to this
# change of ln Z_j, in at most this many passes.
MIXTURE_TOLERANCE = 1e-10
MIXTURE_PASSES = 200
# Newton steps of ln Z_j are cut to this length (far from the solution).
MAX_NEWTON_STEP = 2.0


def layout(bins: int, windows: int, overlap: float) -> list[tuple[int, int]]:
    """The bins [start, stop) of each window: ``windows`` windows of equal
    width m, the first starting at bin 0 and the last ending at ``bins``,
    neighbours sharing about ``overlap`` m bins (at least 2)."""
    if windows == 1:
        return [(0, bins)]
    width = math.ceil(bins / (windows - (windows - 1) * overlap))
    width = min(bins, max(width, 3))
    starts = [round(j * (bins - width) / (windows - 1)) for j in range(windows)]
    spans = [(s, s + width) for s in starts]
    if any(b[0] > a[1] - 2 for a, b in zip(spans, spans[1:])):
        raise ValueError(f"{windows} windows of {bins} bins with overlap {overlap} leave neighbours sharing fewer "
                         "than 2 bins: give more bins or a larger overlap")  # fmt: skip
    return spans


def piece(weight: WeightTable, span: tuple[int, int], bins: int) -> WeightTable:
    """Window ``span`` of a weight on ``bins`` nodes: its nodes, with walls at
    the ends that are not ends of the whole range."""
    start, stop = span
    width = (weight.t_last - weight.t_first) / (bins - 1)
    steepest = max(abs(weight.slope_below), abs(weight.slope_above), float(np.max(np.abs(np.diff(weight.values)))) / width)
    wall = steepest + WALL_RISE / width
    below = weight.slope_below if start == 0 else -wall
    above = weight.slope_above if stop == bins else wall
    values = weight.values[start:stop] - weight.values[start]
    return WeightTable(weight.t_first + start * width, weight.t_first + (stop - 1) * width, values, below, above)


def join(pieces: list[WeightTable], spans: list[tuple[int, int]], slopes: tuple[float, float]) -> tuple[WeightTable, Array]:
    """One W over the whole range from the windows' pieces, with its error.

    Each piece is ln n + c_j on its nodes. The offsets c_(j+1) - c_j are fixed
    by least squares over the nodes the neighbours share (the mean of their
    difference there), and each node takes the mean of the shifted pieces
    that cover it. The error of a node is that of the offsets that lead to
    it from the first window: the scatter of the difference over the shared
    nodes divided by the square root of their number, added in quadrature
    (a measure of how well the pieces agree in shape where they overlap).
    ``slopes``: the canonical slopes below and above the range.
    """
    bins = spans[-1][1]
    width = (pieces[0].t_last - pieces[0].t_first) / (pieces[0].values.size - 1)
    t_first = pieces[0].t_first
    offsets, variances = [0.0], [0.0]
    for (a, sa), (b, sb) in zip(zip(pieces, spans), zip(pieces[1:], spans[1:])):
        shared = np.arange(sb[0], sa[1])
        difference = b.values[shared - sb[0]] - a.values[shared - sa[0]]
        offsets.append(offsets[-1] + float(difference.mean()))
        spread = float(difference.var(ddof=1)) if shared.size > 1 else 0.0
        variances.append(variances[-1] + spread / shared.size)
    total: Array = np.zeros(bins)
    cover: Array = np.zeros(bins)
    error2: Array = np.zeros(bins)
    for w, (start, stop), offset, variance in zip(pieces, spans, offsets, variances):
        total[start:stop] += w.values - offset
        cover[start:stop] += 1
        error2[start:stop] += variance
    values = total / cover
    values -= values.min()
    joined = WeightTable(t_first, t_first + (bins - 1) * width, values, slopes[0], slopes[1])
    return joined, np.sqrt(error2 / cover)


def swap_windows(pieces: list[WeightTable], place: npt.NDArray[np.int64], t2: Array, parity: int,
                 uniforms: Array) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:  # fmt: skip
    """One round of exchanges: for every chain c and every pair of windows
    (i, i + 1) with i = parity mod 2, walkers place[i, c] and place[i + 1, c]
    swap windows with the exchange probability (``uniforms[i // 2, c]``
    decides). Returns the new placement and the accepted swaps of each pair
    (indexed by i)."""
    place = place.copy()
    windows, chains = place.shape
    accepted = np.zeros(windows - 1, dtype=np.int64)
    for pair, i in enumerate(range(parity, windows - 1, 2)):
        a, b = place[i], place[i + 1]
        ta, tb = t2[a], t2[b]
        log_ratio = pieces[i](ta) + pieces[i + 1](tb) - pieces[i](tb) - pieces[i + 1](ta)
        take = np.log(uniforms[pair]) < log_ratio
        place[i, take], place[i + 1, take] = b[take], a[take]
        accepted[i] = int(np.count_nonzero(take))
    return place, accepted


def logsumexp(a: Array, axis: int) -> Array:
    """ln sum exp(a) along ``axis``, formed relative to the largest term."""
    top = np.max(a, axis=axis, keepdims=True)
    result: Array = np.squeeze(top, axis=axis) + np.log(np.sum(np.exp(a - top), axis=axis))
    return result


class Mixture:
    """W_mix of the pooled samples of the windows (see the module's comment):
    ``pieces`` the windows' weights, ``counts`` N_j, the Z_j solved on the
    samples ``t2`` (any shape). Called like a WeightTable."""

    def __init__(self, pieces: list[WeightTable], counts: npt.ArrayLike, t2: npt.ArrayLike) -> None:
        self.pieces = pieces
        self.log_counts = np.log(np.asarray(counts, dtype=np.float64))
        t = np.asarray(t2, dtype=np.float64).ravel()
        minus_w = -np.array([w(t) for w in pieces])  # (windows, samples)
        counts_ = np.exp(self.log_counts)
        log_z = self._scale() if len(pieces) > 1 else np.zeros(1)
        converged = len(pieces) == 1
        for _ in range(MIXTURE_PASSES if len(pieces) > 1 else 0):
            # Newton's method on the convex function whose minimum the equations
            # are: sum_n ln sum_k N_k e^(-W_k(T_n) - ln Z_k) + sum_k N_k ln Z_k, with
            # gradient N_k - sum_n p_nk and Hessian sum_n (p_nk delta_kl - p_nk p_nl),
            # p_nk the share of window k in the mixture at sample n; ln Z_0 = 0.
            terms = minus_w + (self.log_counts - log_z)[:, None]
            p = np.exp(terms - logsumexp(terms, axis=0)[None, :])
            gradient = counts_ - p.sum(axis=1)
            hessian = np.diag(p.sum(axis=1)) - p @ p.T
            step = np.linalg.solve(hessian[1:, 1:], gradient[1:])
            step *= min(1.0, MAX_NEWTON_STEP / max(float(np.max(np.abs(step))), 1e-300))
            log_z[1:] -= step
            if float(np.max(np.abs(step))) < MIXTURE_TOLERANCE:
                converged = True
                break
        if not converged:
            warnings.warn(f"the weights of the {len(pieces)} windows' pooled samples did not converge in "
                          f"{MIXTURE_PASSES} Newton steps: the reweighted results are not reliable", RuntimeWarning,
                          stacklevel=2)  # fmt: skip
        self.log_z = log_z

    def _scale(self) -> Array:
        """A first ln Z_j from the offsets of the pieces where neighbours overlap.

        Each piece is ln n + c_j on its own nodes, so Z_j, the integral of
        n exp(-W_j) over window j, is about exp(-c_j) times the window's
        width: ln Z_j ~ c_0 - c_j, with c_(j+1) - c_j the mean of
        W_(j+1) - W_j over the nodes they share (as :func:`join` takes
        them). The pieces each start at 0, so their Z_j may lie e^1000 and
        more apart at large N; started from equal Z_j, Newton's shares p_nk
        would underflow and its Hessian be singular."""
        offsets = [0.0]
        for a, b in zip(self.pieces, self.pieces[1:]):
            width = (b.t_last - b.t_first) / (b.values.size - 1)
            shared = b.t_first + width * np.arange(b.values.size)
            shared = shared[shared <= a.t_last + 1e-9 * width]
            offsets.append(offsets[-1] + float(np.mean(b(shared) - a(shared))))
        return -np.array(offsets)

    def __call__(self, t2: npt.ArrayLike) -> Array:
        t = np.asarray(t2, dtype=np.float64)
        minus_w = -np.array([w(t) for w in self.pieces])
        shift = (self.log_counts - self.log_z).reshape((-1,) + (1,) * t.ndim)
        result: Array = -logsumexp(minus_w + shift, axis=0)
        return result
