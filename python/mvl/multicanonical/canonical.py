"""Canonical results from a multicanonical run, at any g2 of its interval.

The walkers sampled exp(-W(T2) - g4 T4); the canonical weight at g2 is
exp(-g2 T2 - g4 T4), so each measurement n enters the canonical average
with the factor w_n = exp(W(T2_n) - g2 T2_n):

    <A>_g2 = sum_n w_n A_n / sum_n w_n.

The factors are formed relative to their largest (log-sum-exp), and moments
of T2 are taken about a fixed centre, so that var(T2) does not cancel.

Errors: a jackknife over units of measurements (:class:`Units`), each
left out in turn. Time blocks (:func:`time_blocks`): the same stretch of
measurement indices of every walker, at least four times the largest
tau_int of Tr D^2 among the walkers, which in a multicanonical run is the
time of a walk across the range, and ``blocks`` of them. Chain blocks
(:func:`chain_blocks`): each independent chain (a walker, or with windows
the walkers that trade windows among themselves) cut into blocks that each
hold several of its round trips, so that the units are as independent as
the tunnelling allows. With one W, unit sums of the weighted moments give
every leave-one-unit-out estimate in one pass over the samples; with
windows the weight of the pooled samples is solved again without each unit,
so that the error includes that of the relative weight of the windows.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable
from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

from ..analysis import Estimate, gamma_method
from .weight import WeightTable
from .windows import Mixture

__all__ = ["Coexistence", "Samples", "TwoPeaks", "Units", "block_length", "chain_blocks", "coexistence",
           "distribution", "equal_height", "moments", "observable", "round_trips", "signed_observable", "time_blocks",
           "two_peaks"]

Array = npt.NDArray[np.float64]

# Fewer round trips per walker between the two phases than this leave the
# relative weight of the phases, and so every reweighted curve, uncertain.
MIN_ROUND_TRIPS = 10
# Fewer jackknife units than this give no error at all.
MIN_UNITS = 4


class TunnellingWarning(UserWarning):
    """A multicanonical result whose reweighted answers cannot be trusted.

    Issued when the walkers did not cross between the phases often enough,
    the recursion did not flatten the histogram, walkers did not move,
    windows did not exchange, or too few independent units make the errors.
    Its message says which, and what to change; the messages of a run are
    also kept in the result's ``warnings`` and its file.

    See Also
    --------
    mvl.run_multicanonical : The run that warns.
    mvl.FrozenChainWarning : The warning of a canonical chain that did not move.

    Examples
    --------
    >>> import warnings, mvl
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     r = mvl.run_multicanonical(
    ...         2, 0, 4, (-3.2, -2.4), 1.0, sweeps=400, thermalization=0,
    ...         range_sweeps=400, bins=24, iteration_sweeps=300,
    ...         max_iterations=30, seed=11, walkers=2, progress=False)
    >>> any(issubclass(w.category, mvl.TunnellingWarning) for w in caught)
    True
    >>> "round trips" in r.warnings[0]
    True
    """


# Two peaks of P(T2) count as separate phases when the valley between them is
# lower than the smaller peak by at least this factor.
MIN_VALLEY_RATIO = 1.1


@dataclass(frozen=True)
class Samples:
    """Measurements of the walkers under a frozen W: ``t2[w, i]``, ``t4[w, i]``
    of walker w at measurement i, with the weight they were drawn with (a
    WeightTable, or with several windows the :class:`.windows.Mixture` of
    the ``pieces``)."""

    t2: Array
    t4: Array
    weight: Callable[[Array], Array]
    dim: int
    g4: float
    pieces: tuple[WeightTable, ...] = ()
    _replicas: dict[tuple[int, int], tuple[Callable[[Array], Array], Array]] = field(default_factory=dict, compare=False,
                                                                                     repr=False)  # fmt: skip

    def log_factors(self, g2: float) -> Array:
        """ln w_n = W(T2_n) - g2 T2_n, shape (walkers, measurements)."""
        factors: Array = self.weight(self.t2) - g2 * self.t2
        return factors

    def replica_weight(self, units: Units, left_out: int) -> Callable[[Array], Array]:
        """The weight of the samples without unit ``left_out``: W itself, or the
        mixture of the windows solved again on the remaining samples."""
        return self.replica(units, left_out)[0] if self.pieces else self.weight

    def replica(self, units: Units, left_out: int) -> tuple[Callable[[Array], Array], Array]:
        """The weight of the samples without unit ``left_out`` and its values at them (several windows only)."""
        key = (hash(units.ids.tobytes()), left_out)
        if key not in self._replicas:
            kept = self.t2[units.keep(left_out)]
            counts = np.full(len(self.pieces), kept.size / len(self.pieces))
            mixture = Mixture(list(self.pieces), counts, kept)
            self._replicas[key] = (mixture, mixture(kept))
        return self._replicas[key]


@dataclass(frozen=True)
class Units:
    """The jackknife's units: ``ids[w, i]`` the unit of walker w's measurement
    i (0 .. count - 1; -1 for measurements in no unit, the remainder of
    the blocks, kept in every estimate), ``length`` the measurements per
    block of one series."""

    ids: npt.NDArray[np.int64]
    count: int
    length: int

    def keep(self, left_out: int) -> npt.NDArray[np.bool_]:
        """The measurements of the estimate without unit ``left_out``."""
        kept: npt.NDArray[np.bool_] = self.ids != left_out
        return kept


def block_length(t2: Array, blocks: int) -> int:
    """Jackknife block length: 4 tau_int of the slowest walker, at least measurements // blocks."""
    measurements = t2.shape[1]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        taus = [gamma_method(row).tau_int for row in t2]
    tau = max((t for t in taus if math.isfinite(t)), default=0.5)
    return max(int(math.ceil(4.0 * tau)), measurements // blocks, 1)


def time_blocks(shape: tuple[int, int], length: int) -> Units:
    """Blocks of ``length`` measurements, the same stretch of every walker."""
    walkers, measurements = shape
    count = measurements // length
    index = np.arange(measurements)
    ids = np.where(index < count * length, index // max(length, 1), -1)
    return Units(np.broadcast_to(ids, shape).astype(np.int64), count, length)


def chain_blocks(chains: npt.ArrayLike, measurements: int, per_chain: int) -> Units:
    """``per_chain`` blocks of equal length of each chain: ``chains[w]`` is the
    chain of walker w (its walkers' blocks of one stretch form one unit)."""
    chain = np.asarray(chains, dtype=np.int64)
    length = max(measurements // per_chain, 1)
    count = measurements // length
    index = np.arange(measurements)
    block = np.where(index < count * length, index // length, -1)
    ids = np.where(block[None, :] >= 0, chain[:, None] * count + block[None, :], -1)
    return Units(ids.astype(np.int64), int(chain.max() + 1) * count, length)


def _as_units(samples: Samples, units: Units | int) -> Units:
    walkers, measurements = samples.t2.shape
    return time_blocks((walkers, measurements), units) if isinstance(units, int) else units


def _replica_sums(samples: Samples, g2: float, units: Units, columns: list[Array]) -> tuple[Array, Array]:
    """Sums of w, w c_1, w c_2, ... over all measurements and over those of
    every leave-one-unit-out replica; w relative to the largest factor of
    each. Shapes (1 + columns,) and (units, 1 + columns)."""
    log_w = samples.log_factors(g2)
    w = np.exp(log_w - log_w.max())
    parts = [w] + [w * c for c in columns]
    total = np.array([p.sum() for p in parts])
    if not samples.pieces:  # one W: every replica's factors are the full run's
        used = units.ids >= 0
        ids = units.ids[used]
        per_unit = np.stack([np.bincount(ids, weights=p[used], minlength=units.count) for p in parts], axis=1)
        return total, total - per_unit
    replicas = []
    for unit in range(units.count):
        keep = units.keep(unit)
        t2 = samples.t2[keep]
        log_r = samples.replica(units, unit)[1] - g2 * t2
        w_r = np.exp(log_r - log_r.max())
        replicas.append([w_r.sum()] + [(w_r * c[keep]).sum() for c in columns])
    return total, np.array(replicas)


def _spread(replicas: Array) -> Array:
    """The jackknife error from the leave-one-unit-out values (axis 0)."""
    count = replicas.shape[0]
    spread: Array = np.sqrt((count - 1) / count * np.sum((replicas - replicas.mean(axis=0)) ** 2, axis=0))
    return spread


def moments(samples: Samples, g2_grid: Array, units: Units | int) -> tuple[Array, Array, Array]:
    """<T2>, <T4>, var(T2) on the grid with their leave-one-unit-out samples:
    returns (values (3, grid), errors (3, grid), jackknife samples (units, 3, grid)).
    ``units``: the jackknife's units, or a length of time blocks."""
    units = _as_units(samples, units)
    centre = float(np.mean(samples.t2))
    x = samples.t2 - centre
    values, samples_out = [], []

    def curve(s: Array) -> Array:
        mean_x = s[1] / s[0]
        return np.array([centre + mean_x, s[3] / s[0], s[2] / s[0] - mean_x**2])

    for g2 in g2_grid:
        total, replicas = _replica_sums(samples, float(g2), units, [x, x * x, samples.t4])
        values.append(curve(total))
        samples_out.append([curve(r) for r in replicas])
    jack = np.transpose(np.array(samples_out), (1, 2, 0))  # (units, 3, grid)
    return np.array(values).T, _spread(jack), jack


def observable(samples: Samples, values: Array, g2: float, units: Units | int) -> Estimate:
    """<A>_g2 of a recorded per-measurement observable ``values[w, i]``, with its jackknife error."""
    units = _as_units(samples, units)
    total, replicas = _replica_sums(samples, g2, units, [np.asarray(values, dtype=np.float64)])
    error = _spread(replicas[:, 1] / replicas[:, 0])
    return Estimate(float(total[1] / total[0]), float(error), window=units.length, samples=int(samples.t2.size))


def signed_observable(samples: Samples, values: Array, sign: Array, g2: float,
                      units: Units | int) -> tuple[Estimate, Estimate]:  # fmt: skip
    """<A sgn>_g2 / <sgn>_g2 and <sgn>_g2 of a run that sampled ``|det' D|^k``
    and recorded sgn = sign(det' D)^k, each with its jackknife error (both
    ratios of the same leave-one-unit-out sums, so the error of the first
    holds that of the sign)."""
    units = _as_units(samples, units)
    s = np.asarray(sign, dtype=np.float64)
    total, replicas = _replica_sums(samples, g2, units, [np.asarray(values, dtype=np.float64) * s, s])

    def ratio(numerator: Array, denominator: Array) -> Array:
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(denominator != 0.0, numerator / np.where(denominator != 0.0, denominator, 1.0), np.nan)

    common = {"window": units.length, "samples": int(samples.t2.size)}
    signed = Estimate(float(ratio(total[1], total[2])), float(_spread(ratio(replicas[:, 1], replicas[:, 2]))), **common)
    average = Estimate(float(total[2] / total[0]), float(_spread(replicas[:, 2] / replicas[:, 0])), **common)
    return signed, average


def distribution(samples: Samples, g2: float, edges: Array, keep: npt.NDArray[np.bool_] | None = None,
                 weight: Callable[[Array], Array] | None = None) -> Array:  # fmt: skip
    """P_g2(T2) on the bins ``edges``: a density, normalised over all samples
    (so the area inside the edges is the canonical probability to be there).
    ``keep`` selects measurements (all by default; a mask of the shape of
    the samples or of one walker's series), ``weight`` replaces the samples'
    weight (that of a jackknife replica)."""
    t2 = _selected(samples.t2, keep)
    return _density(t2, (samples.weight if weight is None else weight)(t2), g2, edges)


def _selected(t2: Array, keep: npt.NDArray[np.bool_] | None) -> Array:
    if keep is None:
        return t2
    selected: Array = t2[:, keep] if keep.ndim == 1 else t2[keep]
    return selected


def _density(t2: Array, w_of_t2: Array, g2: float, edges: Array, of: Array | None = None) -> Array:
    """P_g2(T2) on the bins from the samples and W at them (see :func:`distribution`);
    with ``of``, the distribution of that per-measurement quantity instead."""
    log_w = w_of_t2 - g2 * t2
    w = np.exp(log_w - log_w.max())
    counts, _ = np.histogram((t2 if of is None else of).ravel(), bins=edges, weights=w.ravel())
    density: Array = counts / (w.sum() * np.diff(edges))
    return density


@dataclass(frozen=True)
class TwoPeaks:
    """Two phases in one distribution: the peaks' positions and heights (the
    position refined by a parabola through ln P), the height of the lowest
    bin between them and that bin's centre ``valley_at``."""

    low: float
    high: float
    height_low: float
    height_high: float
    valley: float
    valley_at: float

    @property
    def barrier(self) -> float:
        """Delta F = ln(P(low peak) / P(valley)): infinite when no sample fell
        in the valley, where the walk did not measure the barrier."""
        return math.log(self.height_low / self.valley) if self.valley > 0 else math.inf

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
            lowest = i + int(np.argmin(p[i : j + 1]))
            ratio = min(p[i], p[j]) / p[lowest] if p[lowest] > 0 else math.inf
            if ratio > best_ratio:
                best, best_ratio = (i, j, lowest), ratio
    if best is None:
        return None
    i, j, lowest = best
    return TwoPeaks(_refined(centres, p, i), _refined(centres, p, j), float(p[i]), float(p[j]), float(p[lowest]),
                    float(centres[lowest]))  # fmt: skip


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


# Points of the scans of the bracket for a change of sign of the peaks' ratio:
# a coarse one, then, where it finds none, a fine one (81 points stepped over
# the two-peak window of type (2, 0) at N = 32, about 0.003 of g2, entirely).
SCAN_POINTS = (81, 401)


def equal_height(samples: Samples, bracket: tuple[float, float], edges: Array, keep: npt.NDArray[np.bool_] | None,
                 tolerance: float = 1e-6, weight: Callable[[Array], Array] | None = None,
                 ) -> tuple[float, TwoPeaks] | None:  # fmt: skip
    """The g2 in ``bracket`` where P(T2) has two equally high peaks, with the
    peaks there, or None. ln P(high peak) - ln P(low peak) falls as g2
    grows; the bracket is scanned for two neighbouring points with two peaks
    each and opposite signs of it (two peaks need not exist at its ends; a
    scan of SCAN_POINTS[0] points, then, where it finds none, a finer one),
    and the root between them is found by bisection. ``keep`` selects
    measurements."""
    centres = 0.5 * (edges[1:] + edges[:-1])
    t2 = _selected(samples.t2, keep)
    w_of_t2 = (samples.weight if weight is None else weight)(t2)

    def peaks_at(g2: float) -> TwoPeaks | None:
        return two_peaks(_density(t2, w_of_t2, g2, edges), centres)

    for points in SCAN_POINTS:
        located = _sign_change(peaks_at, bracket[0], bracket[1], points)
        if located is not None:
            break
    if located is None:
        return None
    lo, hi, at_lo = located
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


def _sign_change(peaks_at: Callable[[float], TwoPeaks | None], first: float, last: float,
                 points: int) -> tuple[float, float, TwoPeaks] | None:  # fmt: skip
    """Neighbouring points of a scan of [first, last] (from strong coupling)
    with two peaks each, the high peak dominating at the first and the low at
    the second, with the peaks at the first."""
    scan = np.linspace(first, last, points)
    found = [peaks_at(float(g2)) for g2 in scan]
    for i in range(points - 1):
        left, right = found[i], found[i + 1]
        if left is not None and right is not None and left.log_ratio >= 0 >= right.log_ratio:
            return float(scan[i]), float(scan[i + 1]), left
    return None


def coexistence(samples: Samples, bracket: tuple[float, float], edges: Array, units: Units | int) -> Coexistence | None:
    """The equal-height point in ``bracket`` (g2_a, g2_b), with jackknife
    errors from leaving out one unit of measurements at a time (``units``,
    or a length of time blocks); None when P(T2) has no two peaks there (a
    crossover or a continuous transition at this size)."""
    units = _as_units(samples, units)
    found = equal_height(samples, bracket, edges, None)
    if found is None:
        return None
    g2, peaks = found
    jack = []
    for unit in range(units.count):
        moved = equal_height(samples, bracket, edges, units.keep(unit), weight=samples.replica_weight(units, unit))
        if moved is not None:
            jack.append((moved[0], moved[1].high - moved[1].low, moved[1].barrier))
    if len(jack) < units.count:
        warnings.warn(f"{units.count - len(jack)} of {units.count} jackknife replicas (each without one unit of "
                      "measurements) find no two peaks of P(Tr D^2) in the interval: the errors of the equal-height "
                      f"point, the gap and Delta F come from the other {len(jack)} and may be too small; run longer",
                      TunnellingWarning, stacklevel=3)  # fmt: skip
    values = np.array(jack)
    spread = np.full(3, math.nan)
    if len(values) > 1:  # a replica with an empty valley leaves the barrier without an error
        finite = np.all(np.isfinite(values), axis=0)
        spread[finite], spread[~finite] = _spread(values[:, finite]), math.inf
    length = units.length
    return Coexistence(
        Estimate(g2, float(spread[0]), window=length),
        Estimate(peaks.high - peaks.low, float(spread[1]), window=length),
        Estimate(peaks.barrier, float(spread[2]), window=length),
        peaks,
    )


def round_trips(series: Array, low: float, high: float) -> int:
    """Walks from T2 <= ``low`` to T2 >= ``high`` and back (or the reverse),
    counted in one walker's series: half the number of passages between the two."""
    side = np.where(series <= low, -1, np.where(series >= high, 1, 0))
    visited = side[side != 0]
    return int(np.count_nonzero(np.diff(visited))) // 2
