"""Accumulators of the spectral observables: one spectrum at a time.

Each accumulator is built with its bins or grid up front, fed one spectrum
per measurement with ``add(spectrum)``, in chain order, and read with
``result()``. Vectors per measurement (histograms, heat-kernel sums) are
kept as sums over blocks of measurements (:class:`~mvl.spectral.blocks.BlockedSums`)
and a few scalars per measurement as monitors of the autocorrelation, never
the spectra, so a chain can measure on the fly; errors come from a
jackknife over bins of whole blocks at least four tau_int long.
:class:`SpectralAccumulator` runs all of them at once.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from .. import analysis
from ..analysis import Estimate
from .blocks import BlockedSums
from .levels import DEGENERACY_RTOL, REFERENCE_MEANS, sector_levels, spacing_ratios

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
]

# Plateau of d_s: a stretch of t at least PLATEAU_MIN_DECADES long over which
# d_s varies by at most PLATEAU_SPREAD of its mean, (max - min) / mean.
PLATEAU_SPREAD = 0.05
PLATEAU_MIN_DECADES = 1.0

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
        """Add the eigenvalues of one operator (any shape, flattened)."""
        lam = np.asarray(spectrum, dtype=np.float64).ravel()
        counts = np.histogram(lam, self.edges)[0].astype(np.float64)
        if self.symmetrise:
            counts = 0.5 * (counts + np.histogram(-lam, self.edges)[0])
        self._sums.add(counts / (lam.size * np.diff(self.edges)), [lam @ lam])

    def result(self) -> SpectralDensity:
        """rho(lambda) over the edges, with jackknife errors over blocks of the spectra added."""
        jack = self._sums.jackknife(lambda m: m)
        return SpectralDensity(self.edges, jack.value, jack.error, self._sums.measurements, jack.bin_size,
                               self.symmetrise)  # fmt: skip


# ---------------------------------------------------------------- heat kernel


@dataclass(frozen=True)
class Plateau:
    """Where d_s(t) is flat: on the grid points from ``t_min`` to ``t_max``
    (at least ``min_decades`` decades of t) d_s varies by ``spread`` =
    (max - min) / mean, at most ``tolerance``; ``value`` is the mean of d_s
    over them, with its jackknife error."""

    t_min: float
    t_max: float
    value: Estimate
    spread: float
    tolerance: float
    min_decades: float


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


def dimension_and_variance(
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


def heat_kernel_sums(x: npt.NDArray[np.float64], t: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """[S0, X1, X2] = sum_i x_i^r e^{-t x_i} for r = 0, 1, 2 at every t of the grid, shape (3, T).

    With x = lambda^2 (no shift) these are K(t), -K'(t) and K''(t) of one spectrum.
    """
    weights = np.exp(-np.outer(t, x))
    return np.array([weights.sum(axis=1), weights @ x, weights @ (x * x)])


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

    def __init__(
        self, t: npt.ArrayLike, *, plateau_spread: float = PLATEAU_SPREAD, plateau_decades: float = PLATEAU_MIN_DECADES
    ) -> None:
        self.t = np.asarray(t, dtype=np.float64)
        if self.t.ndim != 1 or self.t.size == 0 or np.any(self.t <= 0):
            raise ValueError("t must be a non-empty 1-d array of positive scales")
        self.plateau_spread, self.plateau_decades = plateau_spread, plateau_decades
        self._shift = math.inf
        self._sums = BlockedSums((3, self.t.size))
        self._lowest_nonzero: list[float] = []

    def add(self, spectrum: npt.ArrayLike) -> None:
        """Add the eigenvalues of one operator (any shape, flattened)."""
        lam2 = np.square(np.asarray(spectrum, dtype=np.float64).ravel())
        smallest = float(lam2.min())
        if smallest < self._shift:
            if math.isfinite(self._shift):
                by = self._shift - smallest
                self._sums.transform(lambda sums: _lower_shift(sums, self.t, by))
            self._shift = smallest
        self._sums.add(heat_kernel_sums(lam2 - self._shift, self.t), [lam2.sum(), smallest])
        self._lowest_nonzero.append(lowest_nonzero_square(lam2))

    def _curves(self, means: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        return dimension_and_variance(means, self.t, self._shift)

    def result(self) -> tuple[HeatKernelCurve, HeatKernelCurve]:
        """(d_s, v_s); d_s carries its plateau, if any."""
        jack = self._sums.jackknife(self._curves)
        (ds, vs), (ds_error, vs_error) = jack.value, jack.error
        n = self._sums.measurements
        plateau = self._plateau(ds)
        return (
            HeatKernelCurve("d_s", self.t, ds, ds_error, n, jack.bin_size, plateau),
            HeatKernelCurve("v_s", self.t, vs, vs_error, n, jack.bin_size),
        )

    def heat_kernel(self) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """The ensemble mean of K(t) = Tr e^{-t D^2} = e^{-t m} <S0> on the grid, with its jackknife error."""
        jack = self._sums.jackknife(lambda means: np.exp(-self.t * self._shift) * means[0])
        return np.asarray(jack.value, dtype=np.float64), np.asarray(jack.error, dtype=np.float64)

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

    def _plateau(self, ds: npt.NDArray[np.float64]) -> Plateau | None:
        """The plateau of d_s (see :func:`flat_stretch`) at t <= :meth:`infrared_scale`."""
        searched = int(np.count_nonzero(self.t <= self.infrared_scale()))
        found = flat_stretch(self.t[:searched], ds[:searched], self.plateau_spread, self.plateau_decades)
        if found is None:
            return None
        lo, hi = found
        jack = self._sums.jackknife(lambda m: self._curves(m)[0, lo:hi].mean())
        estimate = Estimate(float(jack.value), float(jack.error), window=jack.bin_size, samples=self._sums.measurements)
        return Plateau(float(self.t[lo]), float(self.t[hi - 1]), estimate, relative_spread(ds[lo:hi]),
                       self.plateau_spread, self.plateau_decades)  # fmt: skip


def flat_stretch(
    t: npt.NDArray[np.float64], values: npt.NDArray[np.float64], spread: float, min_decades: float
) -> tuple[int, int] | None:
    """The longest run ``lo:hi`` of an ascending grid t over which ``values``
    vary by at most ``spread`` of their mean, (max - min) / mean, and which
    spans at least ``min_decades`` decades of t; the first of equally long
    runs; None when there is none.

    Constant values (zeros too) are flat. A curve that keeps rising has no
    such run however slowly it rises, once its rise over ``min_decades``
    exceeds ``spread``; a flat criterion on the local slope instead would
    admit any slow rise.
    """
    decades = np.log10(t)
    best: tuple[int, int] | None = None
    longest = min_decades
    for lo in range(t.size):
        for hi in range(t.size, lo, -1):  # from lo, the longest run first
            span = decades[hi - 1] - decades[lo]
            if span < longest or (best is not None and span == longest):
                break
            if relative_spread(values[lo:hi]) <= spread:
                best, longest = (lo, hi), span
                break
    return best


def relative_spread(values: npt.NDArray[np.float64]) -> float:
    """(max - min) / |mean|: 0 for a constant run (also of zeros), inf where the mean vanishes otherwise."""
    low, high = float(values.min()), float(values.max())
    if low == high:
        return 0.0
    mean = abs(float(values.mean()))
    return (high - low) / mean if mean > 0.0 else math.inf


def lowest_nonzero_square(lam2: npt.NDArray[np.float64]) -> float:
    """The smallest lambda^2 that is not zero (above (1e-9 max|lambda|)^2), or NaN."""
    nonzero = lam2[lam2 > DEGENERACY_RTOL**2 * lam2.max()]
    return float(nonzero.min()) if nonzero.size else math.nan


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
        """Add the eigenvalues of one operator (any shape, flattened)."""
        lam = np.asarray(spectrum, dtype=np.float64).ravel()
        self._rows.append(np.array([np.sum(lam**k) for k in range(1, self.kmax + 1)]))

    def series(self) -> npt.NDArray[np.float64]:
        """Tr D^k per measurement: shape (measurements, kmax)."""
        return np.array(self._rows).reshape(len(self._rows), self.kmax)

    def result(self) -> dict[int, Estimate]:
        """{k: <Tr D^k>}; with one measurement, or where Tr D^k never changed
        (the odd moments of a spectrum symmetric about 0), the error is NaN."""
        rows = self.series()
        if rows.shape[0] < 2:
            return {k: Estimate(float(rows[0, k - 1]), math.nan, samples=rows.shape[0]) for k in range(1, self.kmax + 1)}
        with warnings.catch_warnings():  # a frozen chain is reported by the chain itself
            warnings.simplefilter("ignore", analysis.ConstantSeriesWarning)
            return {k: analysis.gamma_method(rows[:, k - 1], name=f"Tr D^{k}") for k in range(1, self.kmax + 1)}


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
    """r~ in one symmetry sector of each spectrum (see :mod:`mvl.spectral.levels`)."""

    def __init__(
        self, clifford_type: tuple[int, int] | None = None, *, bins: int = 20, rtol: float = DEGENERACY_RTOL
    ) -> None:
        self.clifford_type = clifford_type
        self.rtol = rtol
        self.edges = np.linspace(0.0, 1.0, bins + 1, dtype=np.float64)
        self._counts = np.zeros(bins)
        self._rows: list[tuple[float, float]] = []

    def add(self, spectrum: npt.ArrayLike) -> None:
        """Add the eigenvalues of one operator: its levels in the symmetry sector of the type."""
        levels = sector_levels(np.sort(np.asarray(spectrum, dtype=np.float64).ravel()), self.clifford_type, self.rtol)
        ratios = spacing_ratios(levels)
        self._counts += np.histogram(ratios, self.edges)[0]
        self._rows.append((float(ratios.sum()), float(ratios.size)))

    def result(self) -> SpacingRatio:
        """The mean of r~ with its jackknife error, and its histogram."""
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
        """Add the eigenvalues of one operator to every observable."""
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
