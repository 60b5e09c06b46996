"""Canonical results from a multicanonical run, at any g2 of its interval.

The walkers sampled exp(-W(T2) - g4 T4); the canonical weight at g2 is
exp(-g2 T2 - g4 T4), so each measurement n enters the canonical average
with the factor w_n = exp(W(T2_n) - g2 T2_n):

    <A>_g2 = sum_n w_n A_n / sum_n w_n.

The factors are formed relative to their largest (log-sum-exp), and moments
of T2 are taken about a fixed centre, so that var(T2) does not cancel.

Errors: a jackknife over blocks of measurements. The same stretch of
measurement indices is removed from every walker at once; blocks are at
least four times the largest tau_int of Tr D^2 among the walkers, which in a
multicanonical run is the time of a walk across the range, and there are
``blocks`` of them. Block sums of the weighted moments give every
leave-one-block-out estimate in one pass over the samples.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ..analysis import Estimate, gamma_method
from .weight import WeightTable

__all__ = ["Coexistence", "Samples", "TwoPeaks", "block_length", "coexistence", "distribution", "equal_height",
           "moments", "observable", "round_trips", "two_peaks"]

Array = npt.NDArray[np.float64]

# Two peaks of P(T2) count as separate phases when the valley between them is
# lower than the smaller peak by at least this factor.
MIN_VALLEY_RATIO = 1.1


@dataclass(frozen=True)
class Samples:
    """Measurements of the walkers under a frozen W: ``t2[w, i]``, ``t4[w, i]``
    of walker w at measurement i, with the weight they were drawn with."""

    t2: Array
    t4: Array
    weight: WeightTable
    dim: int
    g4: float

    def log_factors(self, g2: float) -> Array:
        """ln w_n = W(T2_n) - g2 T2_n, shape (walkers, measurements)."""
        factors: Array = self.weight(self.t2) - g2 * self.t2
        return factors


def block_length(t2: Array, blocks: int) -> int:
    """Jackknife block length: 4 tau_int of the slowest walker, at least measurements // blocks."""
    measurements = t2.shape[1]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        taus = [gamma_method(row).tau_int for row in t2]
    tau = max((t for t in taus if math.isfinite(t)), default=0.5)
    return max(int(math.ceil(4.0 * tau)), measurements // blocks, 1)


def _block_sums(samples: Samples, g2: float, length: int, columns: Callable[[], list[Array]]) -> Array:
    """Sums over each block (same stretch of every walker) of w, w c_1, w c_2, ...
    for the columns c; w relative to the largest factor. Shape (blocks, 1 + columns)."""
    usable = length * (samples.t2.shape[1] // length)
    log_w = samples.log_factors(g2)[:, :usable]
    w = np.exp(log_w - log_w.max())
    parts = [w] + [w * c[:, :usable] for c in columns()]
    walkers = samples.t2.shape[0]
    return np.stack([p.reshape(walkers, -1, length).sum(axis=(0, 2)) for p in parts], axis=1)


def _jackknife(sums: Array, value_of: Callable[[Array], Array]) -> tuple[Array, Array]:
    """Value from all blocks and the leave-one-block-out jackknife error."""
    total = sums.sum(axis=0)
    value = value_of(total)
    samples = np.array([value_of(total - block) for block in sums])
    count = samples.shape[0]
    error = np.sqrt((count - 1) / count * np.sum((samples - samples.mean(axis=0)) ** 2, axis=0))
    return value, error


def moments(samples: Samples, g2_grid: Array, length: int) -> tuple[Array, Array, Array]:
    """<T2>, <T4>, var(T2) on the grid with their leave-one-block-out samples:
    returns (values (3, grid), errors (3, grid), jackknife samples (blocks, 3, grid))."""
    centre = float(np.mean(samples.t2))
    x = samples.t2 - centre
    values, samples_out = [], []
    for g2 in g2_grid:
        sums = _block_sums(samples, float(g2), length, lambda: [x, x * x, samples.t4])

        def curve(s: Array) -> Array:
            mean_x = s[1] / s[0]
            return np.array([centre + mean_x, s[3] / s[0], s[2] / s[0] - mean_x**2])

        total = sums.sum(axis=0)
        values.append(curve(total))
        samples_out.append([curve(total - block) for block in sums])
    jack = np.transpose(np.array(samples_out), (1, 2, 0))  # (blocks, 3, grid)
    count = jack.shape[0]
    errors = np.sqrt((count - 1) / count * np.sum((jack - jack.mean(axis=0)) ** 2, axis=0))
    return np.array(values).T, errors, jack


def observable(samples: Samples, values: Array, g2: float, length: int) -> Estimate:
    """<A>_g2 of a recorded per-measurement observable ``values[w, i]``, with its jackknife error."""
    sums = _block_sums(samples, g2, length, lambda: [np.asarray(values, dtype=np.float64)])
    value, error = _jackknife(sums, lambda s: np.array(s[1] / s[0]))
    return Estimate(float(value), float(error), window=length, samples=int(samples.t2.size))


def distribution(samples: Samples, g2: float, edges: Array, keep: npt.NDArray[np.bool_] | None = None) -> Array:
    """P_g2(T2) on the bins ``edges``: a density, normalised over all samples
    (so the area inside the edges is the canonical probability to be there).
    ``keep`` selects measurements (all by default)."""
    log_w = samples.log_factors(g2)
    t2 = samples.t2
    if keep is not None:
        log_w, t2 = log_w[:, keep], t2[:, keep]
    w = np.exp(log_w - log_w.max())
    counts, _ = np.histogram(t2.ravel(), bins=edges, weights=w.ravel())
    density: Array = counts / (w.sum() * np.diff(edges))
    return density


@dataclass(frozen=True)
class TwoPeaks:
    """Two phases in one distribution: the peaks' positions and heights (the
    position refined by a parabola through ln P) and the lowest bin between."""

    low: float
    high: float
    height_low: float
    height_high: float
    valley: float

    @property
    def log_ratio(self) -> float:
        """ln P(high peak) - ln P(low peak): grows as g2 falls (stronger coupling)."""
        return math.log(self.height_high) - math.log(self.height_low)


def two_peaks(density: Array, centres: Array) -> TwoPeaks | None:
    """The pair of local maxima with the deepest valley between them, relative
    to the lower of the two; None when no valley is MIN_VALLEY_RATIO deep.
    The density is first smoothed with weights (1, 2, 1)/4 over neighbouring
    bins, so that single noisy bins make no peaks of their own."""
    raw = np.asarray(density, dtype=np.float64)
    p = np.convolve(np.pad(raw, 1, mode="edge"), [0.25, 0.5, 0.25], mode="valid")
    maxima = [i for i in range(len(p)) if p[i] > 0 and (i == 0 or p[i] >= p[i - 1]) and (i == len(p) - 1 or p[i] >= p[i + 1])]
    best, best_ratio = None, MIN_VALLEY_RATIO
    for a_index, i in enumerate(maxima):
        for j in maxima[a_index + 1 :]:
            valley = float(p[i : j + 1].min())
            ratio = min(p[i], p[j]) / valley if valley > 0 else math.inf
            if ratio > best_ratio:
                best, best_ratio = (i, j, valley), ratio
    if best is None:
        return None
    i, j, valley = best
    return TwoPeaks(_refined(centres, p, i), _refined(centres, p, j), float(p[i]), float(p[j]), valley)


def _refined(centres: Array, p: Array, i: int) -> float:
    """Position of a maximum from the parabola through ln P at i - 1, i, i + 1."""
    if 0 < i < len(p) - 1 and np.all(p[i - 1 : i + 2] > 0):
        a, b, c = np.log(p[i - 1 : i + 2])
        curvature = a - 2 * b + c
        if curvature < 0:
            return float(centres[i] + 0.5 * (a - c) / curvature * (centres[1] - centres[0]))
    return float(centres[i])


@dataclass(frozen=True)
class Coexistence:
    """The pseudo-critical point where the two peaks of P(T2) are equally
    high, with the latent gap between the peaks (in Tr D^2) and the barrier
    Delta F = ln(P_max / P_min), each with its jackknife error; ``peaks``
    describes P at that g2 (from all measurements)."""

    g2: Estimate
    latent_gap: Estimate
    barrier: Estimate
    peaks: TwoPeaks


# Points of the scan of the bracket for a change of sign of the peaks' ratio.
SCAN_POINTS = 81


def equal_height(samples: Samples, bracket: tuple[float, float], edges: Array, keep: npt.NDArray[np.bool_] | None,
                 tolerance: float = 1e-6) -> tuple[float, TwoPeaks] | None:  # fmt: skip
    """The g2 in ``bracket`` where P(T2) has two equally high peaks, with the
    peaks there, or None. ln P(high peak) - ln P(low peak) falls as g2
    grows; the bracket is scanned for two neighbouring points with two peaks
    each and opposite signs of it (two peaks need not exist at its ends),
    and the root between them is found by bisection. ``keep`` selects
    measurements."""
    centres = 0.5 * (edges[1:] + edges[:-1])

    def peaks_at(g2: float) -> TwoPeaks | None:
        return two_peaks(distribution(samples, g2, edges, keep), centres)

    scan = np.linspace(bracket[0], bracket[1], SCAN_POINTS)  # from strong coupling: the high peak first dominates
    found = [peaks_at(float(g2)) for g2 in scan]
    for i in range(SCAN_POINTS - 1):
        left, right = found[i], found[i + 1]
        if left is not None and right is not None and left.log_ratio >= 0 >= right.log_ratio:
            lo, hi, at_lo = float(scan[i]), float(scan[i + 1]), left
            break
    else:
        return None
    while hi - lo > tolerance:
        middle = 0.5 * (lo + hi)
        at_middle = peaks_at(middle)
        if at_middle is None:
            break
        if at_middle.log_ratio > 0:
            lo, at_lo = middle, at_middle
        else:
            hi = middle
    return lo, at_lo


def coexistence(samples: Samples, bracket: tuple[float, float], edges: Array, length: int) -> Coexistence | None:
    """The equal-height point in ``bracket`` (g2_a, g2_b), with jackknife
    errors from leaving out one block of measurements of every walker at a
    time; None when P(T2) has no two peaks there (a crossover or a continuous
    transition at this size)."""
    found = equal_height(samples, bracket, edges, None)
    if found is None:
        return None
    g2, peaks = found
    usable = length * (samples.t2.shape[1] // length)
    jack = []
    for start in range(0, usable, length):
        keep = np.ones(samples.t2.shape[1], dtype=bool)
        keep[start : start + length] = False
        keep[usable:] = False
        moved = equal_height(samples, bracket, edges, keep)
        if moved is not None:
            jack.append((moved[0], moved[1].high - moved[1].low, math.log(moved[1].height_low / moved[1].valley)))
    values = np.array(jack)
    count = len(values)
    spread = np.sqrt((count - 1) / count * np.sum((values - values.mean(axis=0)) ** 2, axis=0)) if count > 1 else np.full(3, math.nan)
    return Coexistence(
        Estimate(g2, float(spread[0]), window=length),
        Estimate(peaks.high - peaks.low, float(spread[1]), window=length),
        Estimate(math.log(peaks.height_low / peaks.valley), float(spread[2]), window=length),
        peaks,
    )


def round_trips(series: Array, low: float, high: float) -> int:
    """Walks from T2 <= ``low`` to T2 >= ``high`` and back (or the reverse),
    counted in one walker's series: half the number of passages between the two."""
    side = np.where(series <= low, -1, np.where(series >= high, 1, 0))
    visited = side[side != 0]
    return int(np.count_nonzero(np.diff(visited))) // 2
