"""Spectral observables of the sampled Dirac operators, with errors.

The functions take spectra from any :data:`~mvl.spectral_sources.SpectraSource`
(a 2-d array with one spectrum per row, a ChainResult with spectra, or a
file written by :func:`mvl.save` / :func:`mvl.save_scan`):

* :func:`spectral_density`: the eigenvalue density rho(lambda);
* :func:`spectral_dimension` and :func:`spectral_variance`: heat-kernel
  measures of dimension against the scale t;
* :func:`moments`: Tr D^k for k = 1 .. kmax;
* :func:`spacing_ratio`: the mean ratio of consecutive level spacings and its
  histogram, beside the random-matrix surmises.

Streams: each quantity has an accumulator (:class:`DensityAccumulator`,
:class:`HeatKernelAccumulator`, :class:`MomentAccumulator`,
:class:`SpacingRatioAccumulator`, and :class:`SpectralAccumulator` for all of
them at once) built with its bins or grid up front, fed one spectrum per
measurement with ``.add(spectrum)``, in chain order, and read with
``.result()``. They keep sums over blocks of measurements and a few scalars
per measurement, never the spectra, so a chain can measure on the fly::

    acc = SpectralAccumulator(edges=np.linspace(-4, 4, 81), t=np.geomspace(1e-3, 10, 41),
                              clifford_type=(p, q))
    for each measurement: acc.add(dirac.get_eigenvalues()[:, 0])
    summary = acc.result()

The functions themselves feed the rows of their source into these
accumulators, so both routes give the same numbers.

Errors: a jackknife over bins of consecutive measurements, each bin at least
four integrated autocorrelation times long (tau_int by the Gamma method of
:mod:`mvl.analysis`, on scalar monitors of the spectrum: Tr D^2 and the
smallest lambda^2), with at least 20 bins where the chain allows; moments,
primary observables, get the Gamma method directly.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import Protocol

import numpy as np
import numpy.typing as npt

from . import analysis
from .analysis import Estimate
from .spectral_blocks import BlockedSums
from .spectral_levels import DEGENERACY_RTOL, REFERENCE_MEANS, sector_levels, spacing_ratios
from .spectral_sources import Spectra, SpectraSource, spectra_of

__all__ = [
    "DensityAccumulator",
    "HeatKernelAccumulator",
    "HeatKernelCurve",
    "MomentAccumulator",
    "Plateau",
    "SpacingRatio",
    "SpacingRatioAccumulator",
    "SpectralAccumulator",
    "SpectralDensity",
    "SpectralSummary",
    "TraceMismatchWarning",
    "default_t_grid",
    "moments",
    "spacing_ratio",
    "spectral_density",
    "spectral_dimension",
    "spectral_summary",
    "spectral_variance",
]

# Tr D^2 and Tr D^4 from the spectrum against the chain's closed traces
# (relative): both are sums of about d N^2 terms computed in floating point.
TRACE_RTOL = 1e-9
# Plateau of d_s: points where |d ln d_s / d ln t| is at most this.
PLATEAU_SLOPE = 0.1
POINTS_PER_DECADE = 10


class TraceMismatchWarning(UserWarning):
    """Tr D^2 or Tr D^4 from the recorded spectra differs from the recorded closed trace."""


# ---------------------------------------------------------------- density


@dataclass(frozen=True)
class SpectralDensity:
    """rho(lambda) on bins, normalised per eigenvalue: the area inside the
    edges is the fraction of eigenvalues that fall there (1 when the edges
    cover the spectrum). ``bin_size`` is the jackknife bin in measurements."""

    edges: npt.NDArray[np.float64]
    density: npt.NDArray[np.float64]
    error: npt.NDArray[np.float64]
    measurements: int
    bin_size: int
    symmetrised: bool

    @property
    def centres(self) -> npt.NDArray[np.float64]:
        centres: npt.NDArray[np.float64] = 0.5 * (self.edges[1:] + self.edges[:-1])
        return centres


class DensityAccumulator:
    """Histogram of each spectrum on fixed ``edges``, with jackknife errors.

    ``symmetrise`` counts lambda and -lambda with weight 1/2 each: exact per
    spectrum for even p + q (where the spectrum is symmetric), and a
    statement about the ensemble only (S(D) = S(-D)) for odd p + q, where a
    chain in a phase that breaks D -> -D would be misrepresented.
    """

    def __init__(self, edges: npt.ArrayLike, *, symmetrise: bool = False) -> None:
        self.edges = np.asarray(edges, dtype=np.float64)
        if self.edges.ndim != 1 or self.edges.size < 2 or np.any(np.diff(self.edges) <= 0):
            raise ValueError("edges must be an increasing 1-d array of at least two values")
        self.symmetrise = symmetrise
        self._sums = BlockedSums((self.edges.size - 1,))

    def add(self, spectrum: npt.ArrayLike) -> None:
        lam = np.asarray(spectrum, dtype=np.float64).ravel()
        counts = np.histogram(lam, self.edges)[0].astype(np.float64)
        if self.symmetrise:
            counts = 0.5 * (counts + np.histogram(-lam, self.edges)[0])
        self._sums.add(counts / (lam.size * np.diff(self.edges)), [lam @ lam])

    def result(self) -> SpectralDensity:
        jack = self._sums.jackknife(lambda m: m)
        return SpectralDensity(self.edges, jack.value, jack.error, self._sums.measurements, jack.bin_size,
                               self.symmetrise)  # fmt: skip


# ---------------------------------------------------------------- heat kernel


@dataclass(frozen=True)
class Plateau:
    """Where d_s(t) is flat: |d ln d_s / d ln t| <= ``slope`` on the grid
    points from ``t_min`` to ``t_max``; ``value`` is the mean of d_s over
    them, with its jackknife error."""

    t_min: float
    t_max: float
    value: Estimate
    slope: float


@dataclass(frozen=True)
class HeatKernelCurve:
    """An ensemble heat-kernel measure (``name`` "d_s" or "v_s") on a grid of t."""

    name: str
    t: npt.NDArray[np.float64]
    value: npt.NDArray[np.float64]
    error: npt.NDArray[np.float64]
    measurements: int
    bin_size: int
    plateau: Plateau | None = None


def _dimension_and_variance(
    means: npt.NDArray[np.float64], t: npt.NDArray[np.float64], shift: float
) -> npt.NDArray[np.float64]:
    """[d_s, v_s] on the grid from the means of the sums S0, X1, X2 (see HeatKernelAccumulator).

    With x = lambda^2 - m and weights e^{-t x}, the heat-kernel average of
    lambda^2 is m + X1/S0 = -K'/K and its variance X2/S0 - (X1/S0)^2 =
    K''/K - (K'/K)^2 (the factor e^{-t m} cancels), so d_s = 2 t (m + X1/S0)
    and v_s = 2 t^2 (X2/S0 - (X1/S0)^2). Measuring lambda^2 from m keeps the
    variance free of cancellation where the lowest levels dominate.
    """
    s0, x1, x2 = means
    with np.errstate(invalid="ignore", divide="ignore"):
        mean_x = x1 / s0
        return np.array([2.0 * t * (shift + mean_x), 2.0 * t * t * (x2 / s0 - mean_x * mean_x)])


def _lower_shift(sums: npt.NDArray[np.float64], t: npt.NDArray[np.float64], by: float) -> npt.NDArray[np.float64]:
    """S0, X1, X2 re-expressed for m lowered by ``by``: x -> x + by, weights times e^{-t by}."""
    s0, x1, x2 = sums[:, 0], sums[:, 1], sums[:, 2]
    lowered: npt.NDArray[np.float64] = np.stack([s0, x1 + by * s0, x2 + 2.0 * by * x1 + by * by * s0], axis=1)
    lowered *= np.exp(-t * by)
    return lowered


class HeatKernelAccumulator:
    """Spectral dimension and spectral variance on a fixed grid ``t`` of scales.

    For each spectrum it adds, at every t, with x_i = lambda_i^2 - m and m
    the smallest lambda^2 seen so far,

        S0 = sum_i e^{-t x_i},  X1 = sum_i x_i e^{-t x_i},  X2 = sum_i x_i^2 e^{-t x_i},

    so that K = e^{-t m} S0, -K' = e^{-t m} (m S0 + X1) and the second
    derivative follows from X2, without overflow and without finite
    differences. When a smaller lambda^2 arrives, the stored sums are
    re-expressed for the new m (a linear map, see ``_lower_shift``). The
    ensemble values are ratios of the ensemble means of these sums,
    i.e. d_s = -2 t <K'>/<K> and v_s = 2 t^2 (<K''>/<K> - (<K'>/<K>)^2),
    with jackknife errors; they are not averages of per-spectrum ratios.
    """

    def __init__(self, t: npt.ArrayLike, *, plateau_slope: float = PLATEAU_SLOPE) -> None:
        self.t = np.asarray(t, dtype=np.float64)
        if self.t.ndim != 1 or self.t.size == 0 or np.any(self.t <= 0):
            raise ValueError("t must be a non-empty 1-d array of positive scales")
        self.plateau_slope = plateau_slope
        self._shift = math.inf
        self._sums = BlockedSums((3, self.t.size))
        self._lowest_nonzero: list[float] = []

    def add(self, spectrum: npt.ArrayLike) -> None:
        lam2 = np.square(np.asarray(spectrum, dtype=np.float64).ravel())
        smallest = float(lam2.min())
        if smallest < self._shift:
            if math.isfinite(self._shift):
                by = self._shift - smallest
                self._sums.transform(lambda sums: _lower_shift(sums, self.t, by))
            self._shift = smallest
        x = lam2 - self._shift
        weights = np.exp(-np.outer(self.t, x))
        self._sums.add(np.array([weights.sum(axis=1), weights @ x, weights @ (x * x)]), [lam2.sum(), smallest])
        self._lowest_nonzero.append(_lowest_nonzero_square(lam2))

    def _curves(self, means: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        return _dimension_and_variance(means, self.t, self._shift)

    def result(self) -> tuple[HeatKernelCurve, HeatKernelCurve]:
        """(d_s, v_s); d_s carries its plateau, if any."""
        jack = self._sums.jackknife(self._curves)
        (ds, vs), (ds_error, vs_error) = jack.value, jack.error
        n = self._sums.measurements
        plateau = self._plateau(ds, vs)
        return (
            HeatKernelCurve("d_s", self.t, ds, ds_error, n, jack.bin_size, plateau),
            HeatKernelCurve("v_s", self.t, vs, vs_error, n, jack.bin_size),
        )

    def infrared_scale(self) -> float:
        """1 / lambda_low^2, lambda_low the median over spectra of the smallest non-zero |lambda|.

        Beyond it K(t) of a typical spectrum is a few lowest modes, and the
        ensemble K is ruled by the rare spectra with the lowest modes: d_s
        then reflects the distribution of the smallest eigenvalues, not a
        dimension. Infinite when no spectrum has a non-zero eigenvalue.
        """
        lowest = np.array(self._lowest_nonzero)
        lowest = lowest[np.isfinite(lowest)]
        return 1.0 / float(np.median(lowest)) if lowest.size else math.inf

    def _plateau(self, ds: npt.NDArray[np.float64], vs: npt.NDArray[np.float64]) -> Plateau | None:
        """The longest run of grid points up to the infrared scale where d_s is flat.

        t d(d_s)/dt = d_s - v_s (differentiate d_s = -2 t K'/K), so the
        logarithmic slope d ln d_s / d ln t = 1 - v_s / d_s is known exactly
        at every grid point; where d_s = 0 (D = 0) it is taken as 0. Only
        t <= :meth:`infrared_scale` is searched. Among equally long runs the
        first (smallest t) is chosen.
        """
        slope = np.zeros_like(ds)
        np.divide(ds - vs, ds, out=slope, where=ds != 0.0)
        flat = (np.abs(slope) <= self.plateau_slope) & (self.t <= self.infrared_scale())
        best: tuple[int, int] | None = None
        start = None
        for i, ok in enumerate(np.append(flat, False)):
            if ok and start is None:
                start = i
            elif not ok and start is not None:
                if best is None or i - start > best[1] - best[0]:
                    best = (start, i)
                start = None
        if best is None:
            return None
        lo, hi = best
        jack = self._sums.jackknife(lambda m: self._curves(m)[0, lo:hi].mean())
        estimate = Estimate(float(jack.value), float(jack.error), window=jack.bin_size, samples=self._sums.measurements)
        return Plateau(float(self.t[lo]), float(self.t[hi - 1]), estimate, self.plateau_slope)


def _lowest_nonzero_square(lam2: npt.NDArray[np.float64]) -> float:
    """The smallest lambda^2 that is not zero (above (1e-9 max|lambda|)^2), or NaN."""
    nonzero = lam2[lam2 > DEGENERACY_RTOL**2 * lam2.max()]
    return float(nonzero.min()) if nonzero.size else math.nan


def default_t_grid(spectra: SpectraSource, points_per_decade: int = POINTS_PER_DECADE) -> npt.NDArray[np.float64]:
    """A logarithmic grid of t from 0.1 / lambda_max^2 to 10 / lambda_min^2.

    lambda_max is the median over spectra of max |lambda|, lambda_min the
    median of the smallest |lambda| that is not zero (above 1e-9
    lambda_max), so the grid runs from where every mode still counts to
    where only the lowest ones do. A spectrum that is all zeros (D = 0) has
    no scale: the grid is then 0.1 .. 10.
    """
    lam2 = np.square(spectra_of(spectra).values)
    largest = float(np.median(lam2.max(axis=1)))
    lowest = np.array([_lowest_nonzero_square(row) for row in lam2])
    lowest = lowest[np.isfinite(lowest)]
    if lowest.size == 0:
        return np.geomspace(0.1, 10.0, 2 * points_per_decade + 1, dtype=np.float64)
    lo, hi = 0.1 / largest, 10.0 / float(np.median(lowest))
    count = max(2, round(points_per_decade * math.log10(hi / lo)) + 1)
    return np.geomspace(lo, hi, count, dtype=np.float64)


# ---------------------------------------------------------------- moments


class MomentAccumulator:
    """Tr D^k = sum_i lambda_i^k, k = 1 .. kmax, per measurement.

    Keeps the kmax numbers of every measurement (not the spectrum) and gives
    their means with Gamma-method errors.
    """

    def __init__(self, kmax: int = 8) -> None:
        if kmax < 1:
            raise ValueError(f"kmax must be at least 1, got {kmax}")
        self.kmax = kmax
        self._rows: list[npt.NDArray[np.float64]] = []

    def add(self, spectrum: npt.ArrayLike) -> None:
        lam = np.asarray(spectrum, dtype=np.float64).ravel()
        self._rows.append(np.array([np.sum(lam**k) for k in range(1, self.kmax + 1)]))

    def series(self) -> npt.NDArray[np.float64]:
        """Tr D^k per measurement: shape (measurements, kmax)."""
        return np.array(self._rows).reshape(len(self._rows), self.kmax)

    def result(self) -> dict[int, Estimate]:
        """{k: <Tr D^k>}; with one measurement the error is NaN."""
        rows = self.series()
        if rows.shape[0] < 2:
            return {k: Estimate(float(rows[0, k - 1]), math.nan, samples=rows.shape[0]) for k in range(1, self.kmax + 1)}
        return {k: analysis.gamma_method(rows[:, k - 1], name=f"Tr D^{k}") for k in range(1, self.kmax + 1)}


def _check_traces(spectra: Spectra, series: npt.NDArray[np.float64]) -> None:
    """Warn when sum lambda^2, sum lambda^4 differ from the chain's closed traces beyond rounding."""
    chain = spectra.chain
    if chain is None or series.shape[1] < 4:
        return
    for k, recorded in ((2, chain.trace_d2), (4, chain.trace_d4)):
        if recorded.shape[0] != series.shape[0]:
            warnings.warn(f"the chain has {recorded.shape[0]} values of Tr D^{k} but {series.shape[0]} spectra",
                          TraceMismatchWarning, stacklevel=3)  # fmt: skip
            return
        from_spectrum = series[:, k - 1]
        deviation = np.abs(from_spectrum - recorded)
        worst = int(np.argmax(deviation - TRACE_RTOL * np.maximum(np.abs(recorded), np.abs(from_spectrum))))
        if deviation[worst] > TRACE_RTOL * max(abs(recorded[worst]), abs(from_spectrum[worst])):
            warnings.warn(
                f"Tr D^{k} of measurement {worst}: {from_spectrum[worst]!r} from the spectrum, "
                f"{recorded[worst]!r} recorded by the chain (relative tolerance {TRACE_RTOL:g})",
                TraceMismatchWarning, stacklevel=3,
            )  # fmt: skip


# ---------------------------------------------------------------- spacing ratio


@dataclass(frozen=True)
class SpacingRatio:
    """<r~> with its error, the histogram of r~ on [0, 1] and the sector used.

    ``mean`` is the ratio of the summed r~ to the number of ratios over all
    spectra (jackknife error); ``density`` the pooled histogram normalised to
    area 1 on ``edges``; ``ratios_per_spectrum`` the average number of ratios
    a spectrum gave.
    """

    mean: Estimate
    edges: npt.NDArray[np.float64]
    density: npt.NDArray[np.float64]
    ratios_per_spectrum: float
    clifford_type: tuple[int, int] | None

    def nearest(self) -> str:
        """The reference ensemble (Poisson, GOE, GUE, GSE) whose <r~> is closest."""
        return min(REFERENCE_MEANS, key=lambda name: abs(REFERENCE_MEANS[name] - self.mean.mean))


class SpacingRatioAccumulator:
    """r~ in one symmetry sector of each spectrum (see :mod:`mvl.spectral_levels`)."""

    def __init__(
        self, clifford_type: tuple[int, int] | None = None, *, bins: int = 20, rtol: float = DEGENERACY_RTOL
    ) -> None:
        self.clifford_type = clifford_type
        self.rtol = rtol
        self.edges = np.linspace(0.0, 1.0, bins + 1, dtype=np.float64)
        self._counts = np.zeros(bins)
        self._rows: list[tuple[float, float]] = []

    def add(self, spectrum: npt.ArrayLike) -> None:
        levels = sector_levels(np.sort(np.asarray(spectrum, dtype=np.float64).ravel()), self.clifford_type, self.rtol)
        ratios = spacing_ratios(levels)
        self._counts += np.histogram(ratios, self.edges)[0]
        self._rows.append((float(ratios.sum()), float(ratios.size)))

    def result(self) -> SpacingRatio:
        rows = np.array(self._rows).reshape(len(self._rows), 2)
        total = rows[:, 1].sum()
        if total == 0:
            raise ValueError("no spacing ratios: the sector has fewer than 3 distinct levels per spectrum")
        if rows.shape[0] < 2:
            mean = Estimate(float(rows[0, 0] / total), math.nan, samples=1)
        else:
            mean = analysis.jackknife(lambda m: m[0] / m[1], rows)
        density: npt.NDArray[np.float64] = self._counts / (total * np.diff(self.edges))
        return SpacingRatio(mean, self.edges, density, float(total / rows.shape[0]), self.clifford_type)


# ---------------------------------------------------------------- all at once


@dataclass(frozen=True)
class SpectralSummary:
    """Every spectral observable of one ensemble."""

    density: SpectralDensity
    dimension: HeatKernelCurve
    variance: HeatKernelCurve
    moments: dict[int, Estimate]
    spacing_ratio: SpacingRatio | None


class SpectralAccumulator:
    """All spectral observables in one pass: density on ``edges``, d_s and
    v_s on ``t``, Tr D^k up to ``kmax`` and the spacing ratio in the sector
    of ``clifford_type`` (None: every level, degeneracies merged).
    ``symmetrise`` as for :class:`DensityAccumulator`."""

    def __init__(
        self,
        edges: npt.ArrayLike,
        t: npt.ArrayLike,
        *,
        kmax: int = 8,
        clifford_type: tuple[int, int] | None = None,
        symmetrise: bool = False,
    ) -> None:
        self.density = DensityAccumulator(edges, symmetrise=symmetrise)
        self.heat_kernel = HeatKernelAccumulator(t)
        self.moments = MomentAccumulator(kmax)
        self.spacing = SpacingRatioAccumulator(clifford_type)

    def add(self, spectrum: npt.ArrayLike) -> None:
        for part in (self.density, self.heat_kernel, self.moments, self.spacing):
            part.add(spectrum)

    def result(self) -> SpectralSummary:
        """The summary; ``spacing_ratio`` is None when the sector has too few levels."""
        dimension, variance = self.heat_kernel.result()
        try:
            ratio: SpacingRatio | None = self.spacing.result()
        except ValueError:
            ratio = None
        return SpectralSummary(self.density.result(), dimension, variance, self.moments.result(), ratio)


# ---------------------------------------------------------------- functions


def _symmetric_by_default(spectra: Spectra, symmetrise: bool | None) -> bool:
    if symmetrise is not None:
        return symmetrise
    kind = spectra.clifford_type
    return kind is not None and sum(kind) % 2 == 0


def _default_edges(spectra: Spectra, bins: int, symmetric: bool) -> npt.NDArray[np.float64]:
    lo, hi = float(spectra.values.min()), float(spectra.values.max())
    if symmetric:
        hi = max(abs(lo), abs(hi))
        lo = -hi
    if hi == lo:  # one value only: a unit window around it
        lo, hi = lo - 0.5, hi + 0.5
    pad = 1e-9 * (hi - lo)  # keep the extreme eigenvalues inside the last bins
    return np.linspace(lo - pad, hi + pad, bins + 1, dtype=np.float64)


class _Accumulator(Protocol):
    def add(self, spectrum: npt.ArrayLike) -> None: ...


def _feed(spectra: Spectra, accumulator: _Accumulator) -> None:
    for row in spectra.values:
        accumulator.add(row)


def spectral_density(
    spectra: SpectraSource, bins: int | npt.ArrayLike = 50, *, symmetrise: bool | None = None
) -> SpectralDensity:
    """Eigenvalue density rho(lambda) with jackknife errors.

    ``bins``: a number of equal bins spanning the eigenvalues, or the edges.
    ``symmetrise`` (see :class:`DensityAccumulator`) defaults to True for
    chains of even p + q, whose spectra are exactly symmetric, else False.
    """
    data = spectra_of(spectra)
    symmetric = _symmetric_by_default(data, symmetrise)
    if isinstance(bins, (int, np.integer)):
        edges = _default_edges(data, int(bins), symmetric)
    else:
        edges = np.asarray(bins, dtype=np.float64)
    accumulator = DensityAccumulator(edges, symmetrise=symmetric)
    _feed(data, accumulator)
    return accumulator.result()


def _heat_kernel(spectra: SpectraSource, t: npt.ArrayLike | None) -> tuple[HeatKernelCurve, HeatKernelCurve]:
    data = spectra_of(spectra)
    accumulator = HeatKernelAccumulator(default_t_grid(data.values) if t is None else t)
    _feed(data, accumulator)
    return accumulator.result()


def spectral_dimension(spectra: SpectraSource, t: npt.ArrayLike | None = None) -> HeatKernelCurve:
    """Spectral dimension d_s(t) = -2 t d ln K / dt of the heat kernel K(t) = Tr e^{-t D^2}.

    On a manifold of dimension d, K(t) ~ t^{-d/2} for small t and d_s = d;
    for a finite spectrum d_s -> 0 as t -> 0 (every mode counts equally) and
    at large t it follows the lowest modes, so a dimension shows as a
    plateau in between. Ensemble value: -2 t <K'>/<K> (ratio of means, see
    :class:`HeatKernelAccumulator`), with jackknife errors. ``t``: the grid,
    by default :func:`default_t_grid`. The result's ``plateau`` is the
    longest run of grid points where |d ln d_s / d ln t| <= 0.1, with the
    mean d_s there, or None when d_s is nowhere that flat; only scales up
    to 1 / lambda_low^2 are searched, lambda_low the median smallest
    non-zero |lambda| (see :meth:`HeatKernelAccumulator.infrared_scale`).

    Degenerate spectra: D = 0 gives K = dim H, d_s = 0 at every t (a
    plateau at 0 over the whole grid); a single distinct eigenvalue lambda
    gives d_s = 2 t lambda^2 exactly, with no plateau.
    """
    return _heat_kernel(spectra, t)[0]


def spectral_variance(spectra: SpectraSource, t: npt.ArrayLike | None = None) -> HeatKernelCurve:
    """Spectral variance v_s(t) = 2 t^2 d^2 ln K / dt^2 = 2 t^2 (K''/K - (K'/K)^2).

    The measure of dimension of J. W. Barrett, P. Druce and L. Glaser,
    "Spectral estimators for finite non-commutative geometries", J. Phys. A
    (2019), arXiv:1902.03590, which introduced it as an
    improvement of the spectral dimension of D^2 (Barrett and Glaser 2016
    show d_s only). It is 2 t^2 times the variance of lambda^2 under the
    weights e^{-t lambda^2}, equals d for K ~ t^{-d/2} like d_s, and
    v_s = d_s - t d(d_s)/dt, so it reaches its plateau value where d_s is
    flat. Ensemble value 2 t^2 (<K''>/<K> - (<K'>/<K>)^2), jackknife
    errors. Degenerate spectra (D = 0, one distinct eigenvalue) give 0.
    """
    return _heat_kernel(spectra, t)[1]


def moments(spectra: SpectraSource, kmax: int = 8) -> dict[int, Estimate]:
    """<Tr D^k> = <sum_i lambda_i^k> for k = 1 .. kmax, Gamma-method errors.

    From a chain, Tr D^2 and Tr D^4 of every spectrum are compared with the
    closed traces the chain recorded; a relative difference above 1e-9
    issues a :class:`TraceMismatchWarning` (spectra that do not belong to
    the recorded operators, or a wrong eigenvalue solver). For even p + q
    the odd moments vanish exactly.
    """
    data = spectra_of(spectra)
    accumulator = MomentAccumulator(kmax)
    _feed(data, accumulator)
    _check_traces(data, accumulator.series())
    return accumulator.result()


def spacing_ratio(
    spectra: SpectraSource,
    *,
    clifford_type: tuple[int, int] | None = None,
    bins: int = 20,
    rtol: float = DEGENERACY_RTOL,
) -> SpacingRatio:
    """Mean and histogram of r~ = min(s_n, s_n+1) / max(s_n, s_n+1).

    The levels are those of one symmetry sector of D, chosen by
    ``clifford_type`` (by default the chain's type; None for an array means
    every level with degeneracies merged); see :mod:`mvl.spectral_levels`
    for the sector of each type and the degeneracy tolerance ``rtol``
    (relative to max |lambda|). Compare with
    :data:`~mvl.spectral_levels.REFERENCE_MEANS` (<r~> = 0.3863 Poisson,
    0.5307 GOE, 0.5996 GUE, 0.6744 GSE) and the surmises of
    :func:`~mvl.spectral_levels.ratio_density`. Raises ValueError when the
    sector has fewer than 3 distinct levels.
    """
    data = spectra_of(spectra)
    kind = clifford_type if clifford_type is not None else data.clifford_type
    accumulator = SpacingRatioAccumulator(kind, bins=bins, rtol=rtol)
    _feed(data, accumulator)
    return accumulator.result()


def spectral_summary(
    spectra: SpectraSource, *, bins: int = 50, t: npt.ArrayLike | None = None, kmax: int = 8
) -> SpectralSummary:
    """Every observable above in one pass, with the defaults of each function."""
    data = spectra_of(spectra)
    symmetric = _symmetric_by_default(data, None)
    accumulator = SpectralAccumulator(
        _default_edges(data, bins, symmetric), default_t_grid(data.values) if t is None else t,
        kmax=kmax, clifford_type=data.clifford_type, symmetrise=symmetric,
    )  # fmt: skip
    _feed(data, accumulator)
    _check_traces(data, accumulator.moments.series())
    return accumulator.result()
