"""Spectral observables of the sampled Dirac operators, with errors.

The functions take spectra from any :data:`~mvl.spectral.sources.SpectraSource`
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
from typing import Protocol

import numpy as np
import numpy.typing as npt

from . import accumulators
from ..analysis import Estimate
from .accumulators import *  # noqa: F403 (the accumulators and their results belong to this API)
from .accumulators import (
    DensityAccumulator,
    HeatKernelAccumulator,
    HeatKernelCurve,
    MomentAccumulator,
    SpacingRatio,
    SpacingRatioAccumulator,
    SpectralAccumulator,
    SpectralDensity,
    SpectralSummary,
    lowest_nonzero_square,
)
from .levels import DEGENERACY_RTOL
from .sources import Spectra, SpectraSource, spectra_of

__all__ = [
    "TraceMismatchWarning",
    "default_t_grid",
    "moments",
    "spacing_ratio",
    "spectral_density",
    "spectral_dimension",
    "spectral_summary",
    "spectral_variance",
]
__all__ += accumulators.__all__

# Tr D^2 and Tr D^4 from the spectrum against the chain's closed traces
# (relative): both are sums of about d N^2 terms computed in floating point.
TRACE_RTOL = 1e-9
POINTS_PER_DECADE = 10


class TraceMismatchWarning(UserWarning):
    """Tr D^2 or Tr D^4 from the recorded spectra differs from the recorded closed trace."""


def default_t_grid(spectra: SpectraSource, points_per_decade: int = POINTS_PER_DECADE) -> npt.NDArray[np.float64]:
    """A logarithmic grid of t from 0.1 / lambda_max^2 to 10 / lambda_min^2.

    lambda_max is the median over spectra of max abs(lambda), lambda_min the
    median of the smallest abs(lambda) that is not zero (above 1e-9 times the
    largest abs(lambda) of its spectrum), so the grid runs from where every mode still counts to
    where only the lowest ones do. A spectrum that is all zeros (D = 0) has
    no scale: the grid is then 0.1 .. 10.
    """
    lam2 = np.square(spectra_of(spectra).values)
    largest = float(np.median(lam2.max(axis=1)))
    lowest = np.array([lowest_nonzero_square(row) for row in lam2])
    lowest = lowest[np.isfinite(lowest)]
    if lowest.size == 0:
        return np.geomspace(0.1, 10.0, 2 * points_per_decade + 1, dtype=np.float64)
    lo, hi = 0.1 / largest, 10.0 / float(np.median(lowest))
    count = max(2, round(points_per_decade * math.log10(hi / lo)) + 1)
    return np.geomspace(lo, hi, count, dtype=np.float64)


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
    by default :func:`default_t_grid` (a plateau needs it ascending). The
    result's ``plateau`` is the longest run of grid points that spans at
    least one decade of t and over which d_s varies by at most 5 % of its
    mean, (max - min) / mean <= 0.05, with the mean d_s there and that
    spread; None when d_s is nowhere that flat for a decade. Only scales up
    to 1 / lambda_low^2 are searched, lambda_low the median smallest
    non-zero abs(lambda) (see :meth:`HeatKernelAccumulator.infrared_scale`).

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
    every level with degeneracies merged); see :mod:`mvl.spectral.levels`
    for the sector of each type and the degeneracy tolerance ``rtol``
    (relative to max abs(lambda)). Compare with
    :data:`~mvl.spectral.levels.REFERENCE_MEANS` (<r~> = 0.3863 Poisson,
    0.5307 GOE, 0.5996 GUE, 0.6744 GSE) and the surmises of
    :func:`~mvl.spectral.levels.ratio_density`. Raises ValueError when the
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
