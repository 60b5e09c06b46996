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
    """Tr D^2 or Tr D^4 from the recorded spectra differs from the recorded closed trace.

    Issued by :func:`mvl.moments` and :func:`mvl.spectral.spectral_summary`
    when the relative difference exceeds 1e-9 (``TRACE_RTOL``): the spectra do
    not belong to the recorded operators, or the eigenvalue solver is wrong.

    See Also
    --------
    mvl.moments : The function that compares the traces.

    Examples
    --------
    >>> import warnings, mvl
    >>> r = mvl.run_chain(1, 0, 3, -2.0, 1.0, thermalization=100, sweeps=100,
    ...                   spectra=True, seed=1, progress=False)
    >>> r.trace_d2[:] += 1.0  # no longer the traces of the recorded operators
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     found = mvl.moments(r)
    >>> caught[0].category.__name__
    'TraceMismatchWarning'
    """


def default_t_grid(spectra: SpectraSource, points_per_decade: int = POINTS_PER_DECADE) -> npt.NDArray[np.float64]:
    """A logarithmic grid of t from 0.1 / lambda_max^2 to 10 / lambda_min^2.

    The grid of the heat-kernel measures when none is given: it runs from
    where every mode still counts to where only the lowest ones do.

    Parameters
    ----------
    spectra : SpectraSource
        A 2-d array with one spectrum per row, a :class:`mvl.ChainResult` with
        spectra, or a file written by :func:`mvl.save` / :func:`mvl.save_scan`
        (:mod:`mvl.spectral.sources`).
    points_per_decade : int, default 10
        Points of the grid per decade of t.

    Returns
    -------
    numpy.ndarray
        The ascending grid; 0.1 .. 10 for spectra that are all zeros (D = 0),
        which have no scale.

    See Also
    --------
    mvl.spectral_dimension : The measure that uses it.

    Notes
    -----
    lambda_max is the median over spectra of max abs(lambda), lambda_min the
    median of the smallest abs(lambda) that is not zero (above 1e-9 times the
    largest abs(lambda) of its spectrum).

    Examples
    --------
    >>> import numpy as np
    >>> from mvl.spectral import default_t_grid
    >>> t = default_t_grid(np.array([[-2.0, -0.5, 0.5, 2.0]]))
    >>> float(t[0]), float(t[-1]), t.size  # 0.1 / 2^2 .. 10 / 0.5^2
    (0.025, 40.0, 33)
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
    r"""Eigenvalue density rho(lambda) with jackknife errors.

    The histogram of all eigenvalues of the ensemble, normalised per
    eigenvalue, with errors from a jackknife over bins of consecutive
    measurements.

    Parameters
    ----------
    spectra : SpectraSource
        A 2-d array with one spectrum per row, a :class:`mvl.ChainResult` with
        spectra, or a file written by :func:`mvl.save` / :func:`mvl.save_scan`
        (:mod:`mvl.spectral.sources`).
    bins : int or array_like, default 50
        A number of equal bins spanning the eigenvalues, or the edges.
    symmetrise : bool, optional
        Count lambda and -lambda with weight 1/2 each (see
        :class:`~mvl.spectral.DensityAccumulator`); by default True for chains of even
        p + q, whose spectra are exactly symmetric, else False.

    Returns
    -------
    SpectralDensity
        The density on the bins, with errors; the area inside the edges is
        the fraction of eigenvalues that fall there.

    Raises
    ------
    ValueError
        When the edges are not an increasing array of at least two values, or
        the source holds no spectra.

    See Also
    --------
    mvl.spectral.DensityAccumulator : The same, fed one spectrum at a time.
    mvl.plots.plot_spectral_density : Its plot.

    Notes
    -----
    .. math::

        \rho(\lambda) = \frac{1}{n}\Big\langle \sum_{i=1}^{n} \delta(\lambda - \lambda_i) \Big\rangle,
        \qquad \int \rho = 1,

    for spectra of n eigenvalues, estimated on bins. The jackknife bins of
    measurements are at least four tau_int long (tau_int of Tr D^2 and of the
    smallest lambda^2), with at least 20 bins where the chain allows.

    Examples
    --------
    >>> import numpy as np, mvl
    >>> # 400 spectra of 16 eigenvalues
    >>> spectra = np.random.default_rng(1).normal(size=(400, 16))
    >>> rho = mvl.spectral_density(spectra, bins=20)
    >>> area = np.sum(rho.density * np.diff(rho.edges))
    >>> rho.density.shape, round(float(area), 12)
    ((20,), 1.0)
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
    r"""Spectral dimension d_s(t) = -2 t d ln K / dt of the heat kernel K(t) = Tr e^{-t D^2}.

    On a manifold of dimension d, K(t) ~ t^{-d/2} for small t and d_s = d;
    for a finite spectrum d_s -> 0 as t -> 0 (every mode counts equally) and
    at large t it follows the lowest modes, so a dimension shows as a
    plateau in between.

    Parameters
    ----------
    spectra : SpectraSource
        A 2-d array with one spectrum per row, a :class:`mvl.ChainResult` with
        spectra, or a file written by :func:`mvl.save` / :func:`mvl.save_scan`
        (:mod:`mvl.spectral.sources`).
    t : array_like, optional
        The grid of scales, by default :func:`~mvl.spectral.default_t_grid` (a plateau
        needs it ascending).

    Returns
    -------
    HeatKernelCurve
        The values of d_s on the grid with jackknife errors; its ``plateau`` is the longest
        run of grid points that spans at least one decade of t and over which
        d_s varies by at most 5 % of its mean, (max - min) / mean <= 0.05, with
        the mean d_s there and that spread; None when d_s is nowhere that flat
        for a decade.

    Raises
    ------
    ValueError
        When ``t`` is not a non-empty 1-d array of positive scales.

    See Also
    --------
    mvl.spectral_variance : The variance measure of the same heat kernel.
    mvl.spectral.HeatKernelAccumulator : The same, one spectrum at a time.

    Notes
    -----
    The ensemble value is a ratio of means (see
    :class:`~mvl.spectral.HeatKernelAccumulator`):

    .. math::

        d_s(t) = -2t \frac{\langle K'(t) \rangle}{\langle K(t) \rangle}
        = 2t \frac{\langle \sum_i \lambda_i^2 e^{-t\lambda_i^2} \rangle}
        {\langle \sum_i e^{-t\lambda_i^2} \rangle}.

    Only scales up to 1 / lambda_low^2 are searched for the plateau,
    lambda_low the median smallest non-zero abs(lambda) (see
    :meth:`~mvl.spectral.HeatKernelAccumulator.infrared_scale`). Degenerate spectra:
    D = 0 gives K = dim H, d_s = 0 at every t (a plateau at 0 over the whole
    grid); a single distinct eigenvalue lambda gives d_s = 2 t lambda^2
    exactly, with no plateau.

    Examples
    --------
    >>> import numpy as np, mvl
    >>> # 400 spectra of 16 eigenvalues
    >>> spectra = np.random.default_rng(1).normal(size=(400, 16))
    >>> ds = mvl.spectral_dimension(spectra, t=np.geomspace(0.01, 1.0, 9))
    >>> ds.name, ds.value.shape, bool(np.all(np.diff(ds.value) > 0))
    ('d_s', (9,), True)
    """
    return _heat_kernel(spectra, t)[0]


def spectral_variance(spectra: SpectraSource, t: npt.ArrayLike | None = None) -> HeatKernelCurve:
    r"""Spectral variance v_s(t) = 2 t^2 d^2 ln K / dt^2 = 2 t^2 (K''/K - (K'/K)^2).

    The measure of dimension of J. W. Barrett, P. Druce and L. Glaser,
    "Spectral estimators for finite non-commutative geometries", J. Phys. A
    (2019), arXiv:1902.03590, which introduced it as an improvement of the
    spectral dimension of D^2 (Barrett and Glaser 2016 show d_s only).

    Parameters
    ----------
    spectra : SpectraSource
        A 2-d array with one spectrum per row, a :class:`mvl.ChainResult` with
        spectra, or a file written by :func:`mvl.save` / :func:`mvl.save_scan`
        (:mod:`mvl.spectral.sources`).
    t : array_like, optional
        The grid of scales, by default :func:`~mvl.spectral.default_t_grid`.

    Returns
    -------
    HeatKernelCurve
        The values of v_s on the grid with jackknife errors (no plateau is
        searched).

    Raises
    ------
    ValueError
        When ``t`` is not a non-empty 1-d array of positive scales.

    See Also
    --------
    mvl.spectral_dimension : The spectral dimension of the same heat kernel.

    Notes
    -----
    v_s is :math:`2t^2` times the variance of :math:`\lambda^2` under the
    weights :math:`e^{-t\lambda^2}`; it equals d for :math:`K \sim t^{-d/2}`
    like d_s, and

    .. math::

        v_s = d_s - t \frac{\mathrm{d} d_s}{\mathrm{d} t},

    so it reaches its plateau value where d_s is flat. The ensemble value is
    :math:`2t^2 (\langle K''\rangle/\langle K\rangle - (\langle K'\rangle/\langle K\rangle)^2)`.
    Degenerate spectra (D = 0, one distinct eigenvalue) give 0.

    Examples
    --------
    >>> import numpy as np, mvl
    >>> # 400 spectra of 16 eigenvalues
    >>> spectra = np.random.default_rng(1).normal(size=(400, 16))
    >>> vs = mvl.spectral_variance(spectra, t=[0.1, 1.0])
    >>> vs.name, bool(np.all(vs.value > 0))
    ('v_s', True)
    """
    return _heat_kernel(spectra, t)[1]


def moments(spectra: SpectraSource, kmax: int = 8) -> dict[int, Estimate]:
    r"""<Tr D^k> = <sum_i lambda_i^k> for k = 1 .. kmax, with Gamma-method errors.

    The moments of the spectrum, primary observables of each measurement,
    with errors that take their autocorrelation into account.

    Parameters
    ----------
    spectra : SpectraSource
        A 2-d array with one spectrum per row, a :class:`mvl.ChainResult` with
        spectra, or a file written by :func:`mvl.save` / :func:`mvl.save_scan`
        (:mod:`mvl.spectral.sources`).
    kmax : int, default 8
        The highest power, at least 1.

    Returns
    -------
    dict of int to mvl.Estimate
        {k: <Tr D^k>}; with one measurement, or where Tr D^k never changed
        (the odd moments of a spectrum symmetric about 0), the error is NaN.

    Raises
    ------
    ValueError
        When ``kmax`` < 1.

    Warns
    -----
    mvl.TraceMismatchWarning
        From a chain, Tr D^2 and Tr D^4 of every spectrum are compared with the
        closed traces the chain recorded; a relative difference above 1e-9
        (spectra that do not belong to the recorded operators, or a wrong
        eigenvalue solver) warns.

    See Also
    --------
    mvl.spectral.MomentAccumulator : The same, one spectrum at a time.
    mvl.gamma_method : The errors.

    Notes
    -----
    For even p + q the spectrum is symmetric, :math:`\lambda \to -\lambda`,
    and the odd moments vanish exactly.

    Examples
    --------
    >>> import mvl
    >>> r = mvl.run_chain(1, 0, 4, -2.0, 1.0, thermalization=200, sweeps=2000,
    ...                   measure_every=10, spectra=True, seed=1, progress=False)
    >>> found = mvl.moments(r, kmax=4)
    >>> sorted(found)
    [1, 2, 3, 4]
    >>> bool(abs(found[2].mean - r.trace_d2.mean()) < 1e-9 * found[2].mean)
    True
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
    r"""Mean and histogram of r~ = min(s_n, s_n+1) / max(s_n, s_n+1).

    The ratio of consecutive level spacings tells random-matrix statistics
    (GOE, GUE, GSE) from uncorrelated levels (Poisson) without unfolding the
    spectrum.

    Parameters
    ----------
    spectra : SpectraSource
        A 2-d array with one spectrum per row, a :class:`mvl.ChainResult` with
        spectra, or a file written by :func:`mvl.save` / :func:`mvl.save_scan`
        (:mod:`mvl.spectral.sources`).
    clifford_type : tuple of int, optional
        The type (p, q) whose symmetry sector of D gives the levels; by default
        the chain's type; None for an array means every level with
        degeneracies merged (see :mod:`mvl.spectral.levels` for the sector of
        each type).
    bins : int, default 20
        Bins of the histogram on [0, 1].
    rtol : float, default 1e-9
        Levels closer than ``rtol`` max abs(lambda) count as one degenerate
        level.

    Returns
    -------
    SpacingRatio
        <r~> with its jackknife error, its histogram and the sector used.

    Raises
    ------
    ValueError
        When the sector has fewer than 3 distinct levels.

    See Also
    --------
    mvl.spectral.SpacingRatioAccumulator : The same, one spectrum at a time.

    Notes
    -----
    With the levels :math:`e_1 < e_2 < \dots` of the sector and
    :math:`s_n = e_{n+1} - e_n`,

    .. math::

        \tilde r_n = \frac{\min(s_n, s_{n+1})}{\max(s_n, s_{n+1})} \in [0, 1].

    Compare with :data:`~mvl.spectral.levels.REFERENCE_MEANS`
    (<r~> = 0.3863 Poisson, 0.5307 GOE, 0.5996 GUE, 0.6744 GSE) and the
    surmises of :func:`~mvl.spectral.levels.ratio_density`.

    Examples
    --------
    Uncorrelated levels give the Poisson value:

    >>> import numpy as np, mvl
    >>> rng = np.random.default_rng(1)
    >>> levels = np.sort(rng.uniform(size=(200, 50)), axis=1)
    >>> found = mvl.spacing_ratio(levels)
    >>> found.nearest()
    'Poisson'
    """
    data = spectra_of(spectra)
    kind = clifford_type if clifford_type is not None else data.clifford_type
    accumulator = SpacingRatioAccumulator(kind, bins=bins, rtol=rtol)
    _feed(data, accumulator)
    return accumulator.result()


def spectral_summary(
    spectra: SpectraSource, *, bins: int = 50, t: npt.ArrayLike | None = None, kmax: int = 8
) -> SpectralSummary:
    """Every spectral observable in one pass, with the defaults of each function.

    The density, d_s and v_s, the moments and the spacing ratio at once, as
    ``python -m mvl spectral`` reports them; a file's spectra are read once.

    Parameters
    ----------
    spectra : SpectraSource
        A 2-d array with one spectrum per row, a :class:`mvl.ChainResult` with
        spectra, or a file written by :func:`mvl.save` / :func:`mvl.save_scan`
        (:mod:`mvl.spectral.sources`).
    bins : int, default 50
        Bins of the density, as for :func:`mvl.spectral_density`.
    t : array_like, optional
        The grid of the heat kernel, by default :func:`default_t_grid`.
    kmax : int, default 8
        The highest moment, as for :func:`mvl.moments`.

    Returns
    -------
    SpectralSummary
        Every observable; its ``spacing_ratio`` is None when the sector has too
        few levels.

    Raises
    ------
    ValueError
        When ``t`` or ``kmax`` is invalid (as for the functions).

    Warns
    -----
    mvl.TraceMismatchWarning
        As :func:`mvl.moments`.

    See Also
    --------
    mvl.SpectralAccumulator : The same, one spectrum at a time.

    Examples
    --------
    >>> import numpy as np, mvl
    >>> # 400 spectra of 16 eigenvalues
    >>> spectra = np.random.default_rng(1).normal(size=(400, 16))
    >>> summary = mvl.spectral.spectral_summary(spectra, bins=10, kmax=2)
    >>> summary.density.density.size, sorted(summary.moments)
    (10, [1, 2])
    """
    data = spectra_of(spectra)
    symmetric = _symmetric_by_default(data, None)
    accumulator = SpectralAccumulator(
        _default_edges(data, bins, symmetric), default_t_grid(data.values) if t is None else t,
        kmax=kmax, clifford_type=data.clifford_type, symmetrise=symmetric,
    )  # fmt: skip
    _feed(data, accumulator)
    _check_traces(data, accumulator.moments.series())
    return accumulator.result()
