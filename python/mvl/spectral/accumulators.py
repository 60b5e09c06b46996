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
    """The eigenvalue density rho(lambda) on bins, with jackknife errors.

    What :func:`mvl.spectral_density` and :meth:`DensityAccumulator.result`
    return. It is normalised per eigenvalue: the area inside the edges is the
    fraction of eigenvalues that fall there (1 when the edges cover the
    spectrum).

    Parameters
    ----------
    edges : numpy.ndarray
        The edges of the bins.
    density : numpy.ndarray
        The density on each bin.
    error : numpy.ndarray
        Its jackknife error.
    measurements : int
        The spectra it comes from.
    bin_size : int
        The jackknife bin, in measurements.
    symmetrised : bool
        Whether lambda and -lambda were counted with weight 1/2 each.

    See Also
    --------
    mvl.spectral_density : The function that gives it.
    mvl.plots.plot_spectral_density : Its plot.

    Examples
    --------
    >>> import numpy as np, mvl
    >>> spectra = np.random.default_rng(1).normal(size=(400, 16))
    >>> rho = mvl.spectral_density(spectra, bins=8)
    >>> rho.edges.size, rho.density.size, rho.measurements
    (9, 8, 400)
    """

    edges: npt.NDArray[np.float64]
    density: npt.NDArray[np.float64]
    error: npt.NDArray[np.float64]
    measurements: int
    bin_size: int
    symmetrised: bool

    @property
    def centres(self) -> npt.NDArray[np.float64]:
        """The centres of the bins, where the density is plotted.

        Halfway between neighbouring ``edges``.

        See Also
        --------
        mvl.spectral_density : The function that gives the density.

        Examples
        --------
        >>> import numpy as np
        >>> from mvl.spectral import SpectralDensity
        >>> rho = SpectralDensity(np.array([0.0, 1.0, 3.0]), np.zeros(2), np.zeros(2),
        ...                       measurements=1, bin_size=1, symmetrised=False)
        >>> rho.centres.tolist()
        [0.5, 2.0]
        """
        centres: npt.NDArray[np.float64] = 0.5 * (self.edges[1:] + self.edges[:-1])
        return centres


class DensityAccumulator:
    """Histogram of each spectrum on fixed ``edges``, with jackknife errors.

    Fed one spectrum per measurement with :meth:`add`, in chain order, and
    read with :meth:`result`; it keeps sums over blocks of measurements, never
    the spectra.

    Parameters
    ----------
    edges : array_like
        The edges of the bins, increasing, at least two.
    symmetrise : bool, default False
        Count lambda and -lambda with weight 1/2 each: exact per spectrum for
        even p + q (where the spectrum is symmetric), and a statement about the
        ensemble only (S(D) = S(-D)) for odd p + q, where a chain in a phase
        that breaks D -> -D would be misrepresented.

    Raises
    ------
    ValueError
        When ``edges`` is not an increasing 1-d array of at least two values.

    See Also
    --------
    mvl.spectral_density : The same from a whole source of spectra.
    mvl.SpectralAccumulator : Every observable at once.

    Examples
    --------
    >>> import numpy as np
    >>> from mvl.spectral import DensityAccumulator
    >>> acc = DensityAccumulator(np.linspace(-4, 4, 9))
    >>> for spectrum in np.random.default_rng(1).normal(size=(400, 16)):
    ...     acc.add(spectrum)
    >>> acc.result().measurements
    400
    """

    def __init__(self, edges: npt.ArrayLike, *, symmetrise: bool = False) -> None:
        self.edges = np.asarray(edges, dtype=np.float64)
        if self.edges.ndim != 1 or self.edges.size < 2 or np.any(np.diff(self.edges) <= 0):
            raise ValueError("edges must be an increasing 1-d array of at least two values")
        self.symmetrise = symmetrise
        self._sums = BlockedSums((self.edges.size - 1,))

    def add(self, spectrum: npt.ArrayLike) -> None:
        """Add the eigenvalues of one operator: its histogram on the edges.

        The histogram joins the sums of the current block of measurements.

        Parameters
        ----------
        spectrum : array_like
            The eigenvalues of one operator (any shape, flattened), in chain order.

        See Also
        --------
        DensityAccumulator.result : The density of the spectra added.

        Examples
        --------
        >>> from mvl.spectral import DensityAccumulator
        >>> acc = DensityAccumulator([-1.0, 0.0, 1.0])
        >>> acc.add([-0.5, 0.5])
        """
        lam = np.asarray(spectrum, dtype=np.float64).ravel()
        counts = np.histogram(lam, self.edges)[0].astype(np.float64)
        if self.symmetrise:
            counts = 0.5 * (counts + np.histogram(-lam, self.edges)[0])
        self._sums.add(counts / (lam.size * np.diff(self.edges)), [lam @ lam])

    def result(self) -> SpectralDensity:
        """The density over the edges, with jackknife errors over blocks of the spectra added.

        The bins of the jackknife hold at least four tau_int of consecutive
        measurements (tau_int of Tr D^2), with at least 20 bins where the series
        allows.

        Returns
        -------
        SpectralDensity
            The density rho(lambda) with its errors.

        Warns
        -----
        mvl.ShortChainWarning
            When the series is too short for 20 bins of four tau_int: the error is
            then likely underestimated.

        See Also
        --------
        mvl.spectral_density : The same from a source of spectra.

        Examples
        --------
        >>> from mvl.spectral import DensityAccumulator
        >>> acc = DensityAccumulator([-1.0, 0.0, 1.0])
        >>> acc.add([-0.5, 0.5])
        >>> acc.result().density.tolist()  # half of them in each bin of width 1
        [0.5, 0.5]
        """
        jack = self._sums.jackknife(lambda m: m)
        return SpectralDensity(self.edges, jack.value, jack.error, self._sums.measurements, jack.bin_size,
                               self.symmetrise)  # fmt: skip


# ---------------------------------------------------------------- heat kernel


@dataclass(frozen=True)
class Plateau:
    """Where d_s(t) is flat: the dimension that a spectral dimension shows.

    Part of the :class:`HeatKernelCurve` of d_s, when one is found.

    Parameters
    ----------
    t_min, t_max : float
        The first and last grid point of the plateau, at least
        ``min_decades`` decades of t apart.
    value : mvl.Estimate
        The mean of d_s over the plateau, with its jackknife error.
    spread : float
        (max - min) / mean of d_s over the plateau, at most ``tolerance``.
    tolerance : float
        The largest spread allowed.
    min_decades : float
        The shortest plateau allowed, in decades of t.

    See Also
    --------
    mvl.spectral_dimension : The curve whose plateau it is.

    Examples
    --------
    >>> import numpy as np, mvl
    >>> # D = 0: d_s = 0 at every t
    >>> ds = mvl.spectral_dimension(np.zeros((40, 3)), t=np.geomspace(0.1, 10, 5))
    >>> ds.plateau.t_min, ds.plateau.t_max, ds.plateau.value.mean
    (0.1, 10.0, 0.0)
    """

    t_min: float
    t_max: float
    value: Estimate
    spread: float
    tolerance: float
    min_decades: float


@dataclass(frozen=True)
class HeatKernelCurve:
    """An ensemble heat-kernel measure (``name`` "d_s" or "v_s") on a grid of t.

    What :func:`mvl.spectral_dimension`, :func:`mvl.spectral_variance` and
    :meth:`HeatKernelAccumulator.result` return.

    Parameters
    ----------
    name : str
        "d_s" (spectral dimension) or "v_s" (spectral variance).
    t : numpy.ndarray
        The grid of t.
    value : numpy.ndarray
        The measure at every t.
    error : numpy.ndarray
        Its jackknife error.
    measurements : int
        The spectra it comes from.
    bin_size : int
        The jackknife bin, in measurements.
    plateau : Plateau or None, default None
        For d_s, where it is flat, if anywhere.

    See Also
    --------
    mvl.spectral_dimension, mvl.spectral_variance : The two measures.

    Examples
    --------
    >>> import numpy as np
    >>> # 400 spectra of 16 eigenvalues
    >>> spectra = np.random.default_rng(1).normal(size=(400, 16))
    >>> import mvl
    >>> ds = mvl.spectral_dimension(spectra, t=[0.1, 1.0])
    >>> ds.name, ds.t.tolist(), ds.measurements
    ('d_s', [0.1, 1.0], 400)
    """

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
    r"""Spectral dimension and spectral variance on a fixed grid ``t`` of scales.

    Fed one spectrum per measurement with :meth:`add`, it keeps the sums of
    the heat kernel and its derivatives over blocks of measurements, never the
    spectra, and gives d_s and v_s with jackknife errors (:meth:`result`).

    Parameters
    ----------
    t : array_like
        The grid of scales, positive (ascending, for a plateau).
    plateau_spread : float, default 0.05
        The largest (max - min) / mean of d_s over a plateau.
    plateau_decades : float, default 1.0
        The shortest plateau, in decades of t.

    Raises
    ------
    ValueError
        When ``t`` is not a non-empty 1-d array of positive scales.

    See Also
    --------
    mvl.spectral_dimension, mvl.spectral_variance : The same from a source.
    mvl.spectral.StochasticHeatKernel : The same from products with D.

    Notes
    -----
    For each spectrum it adds, at every t, with :math:`x_i = \lambda_i^2 - m`
    and m the smallest :math:`\lambda^2` seen so far,

    .. math::

        S_0 = \sum_i e^{-t x_i}, \quad X_1 = \sum_i x_i e^{-t x_i}, \quad
        X_2 = \sum_i x_i^2 e^{-t x_i},

    so that :math:`K = e^{-tm} S_0`, :math:`-K' = e^{-tm}(m S_0 + X_1)` and
    the second derivative follows from :math:`X_2`, without overflow and
    without finite differences. When a smaller :math:`\lambda^2` arrives, the
    stored sums are re-expressed for the new m (a linear map). The ensemble
    values are ratios of the ensemble means of these sums,
    :math:`d_s = -2t \langle K'\rangle/\langle K\rangle` and
    :math:`v_s = 2t^2 (\langle K''\rangle/\langle K\rangle - (\langle K'\rangle/\langle K\rangle)^2)`;
    they are not averages of per-spectrum ratios.

    Examples
    --------
    >>> import numpy as np
    >>> # 400 spectra of 16 eigenvalues
    >>> spectra = np.random.default_rng(1).normal(size=(400, 16))
    >>> from mvl.spectral import HeatKernelAccumulator
    >>> acc = HeatKernelAccumulator(np.geomspace(0.01, 1.0, 5))
    >>> for spectrum in spectra:
    ...     acc.add(spectrum)
    >>> ds, vs = acc.result()
    >>> ds.value.shape, vs.value.shape
    ((5,), (5,))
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
        """Add the eigenvalues of one operator: its heat-kernel sums on the grid.

        The sums join those of the current block of measurements.

        Parameters
        ----------
        spectrum : array_like
            The eigenvalues of one operator (any shape, flattened), in chain order.

        See Also
        --------
        HeatKernelAccumulator.result : The d_s and v_s of the spectra added.

        Examples
        --------
        >>> from mvl.spectral import HeatKernelAccumulator
        >>> acc = HeatKernelAccumulator([0.1, 1.0])
        >>> acc.add([-1.0, 1.0])
        """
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
        """The spectral dimension and variance of the spectra added, with jackknife errors.

        The plateau of d_s is searched at t up to :meth:`infrared_scale` only.

        Returns
        -------
        d_s : HeatKernelCurve
            The spectral dimension, with its plateau, if any.
        v_s : HeatKernelCurve
            The spectral variance.

        Warns
        -----
        mvl.ShortChainWarning
            When the series is too short for 20 jackknife bins of four tau_int.

        See Also
        --------
        mvl.spectral_dimension : The same from a source of spectra.

        Examples
        --------
        >>> from mvl.spectral import HeatKernelAccumulator
        >>> acc = HeatKernelAccumulator([0.5])
        >>> acc.add([-1.0, 1.0])  # lambda^2 = 1 only: d_s = 2 t lambda^2, v_s = 0
        >>> ds, vs = acc.result()
        >>> float(ds.value[0]), float(vs.value[0])
        (1.0, 0.0)
        """
        jack = self._sums.jackknife(self._curves)
        (ds, vs), (ds_error, vs_error) = jack.value, jack.error
        n = self._sums.measurements
        plateau = self._plateau(ds)
        return (
            HeatKernelCurve("d_s", self.t, ds, ds_error, n, jack.bin_size, plateau),
            HeatKernelCurve("v_s", self.t, vs, vs_error, n, jack.bin_size),
        )

    def heat_kernel(self) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        """The ensemble mean of K(t) = Tr e^{-t D^2} = e^{-t m} <S0> on the grid, with its jackknife error.

        The heat kernel itself, of which d_s and v_s are logarithmic derivatives.

        Returns
        -------
        mean : numpy.ndarray
            <K(t)> at every t of the grid.
        error : numpy.ndarray
            Its jackknife error.

        See Also
        --------
        HeatKernelAccumulator.result : Its derivatives d_s and v_s.

        Examples
        --------
        >>> from mvl.spectral import HeatKernelAccumulator
        >>> acc = HeatKernelAccumulator([1e-6])
        >>> acc.add([-1.0, 1.0, 2.0])
        >>> mean, error = acc.heat_kernel()
        >>> round(float(mean[0]), 3)  # every mode counts at small t: K = dim H
        3.0
        """
        jack = self._sums.jackknife(lambda means: np.exp(-self.t * self._shift) * means[0])
        return np.asarray(jack.value, dtype=np.float64), np.asarray(jack.error, dtype=np.float64)

    def infrared_scale(self) -> float:
        """The scale 1 / lambda_low^2, lambda_low the median over spectra of the smallest non-zero abs(lambda).

        Beyond it K(t) of a typical spectrum is a few lowest modes, and the
        ensemble K is ruled by the rare spectra with the lowest modes: d_s
        then reflects the distribution of the smallest eigenvalues, not a
        dimension.

        Returns
        -------
        float
            The scale; infinite when no spectrum has a non-zero eigenvalue.

        See Also
        --------
        HeatKernelAccumulator.result : Whose plateau is searched below it.

        Examples
        --------
        >>> from mvl.spectral import HeatKernelAccumulator
        >>> acc = HeatKernelAccumulator([1.0])
        >>> acc.add([0.0, -0.5, 2.0])
        >>> acc.infrared_scale()
        4.0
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

    Parameters
    ----------
    kmax : int, default 8
        The highest power, at least 1.

    Raises
    ------
    ValueError
        When ``kmax`` < 1.

    See Also
    --------
    mvl.moments : The same from a source of spectra.

    Examples
    --------
    >>> from mvl.spectral import MomentAccumulator
    >>> acc = MomentAccumulator(kmax=2)
    >>> acc.add([-1.0, 2.0])
    >>> acc.series().tolist()
    [[1.0, 5.0]]
    """

    def __init__(self, kmax: int = 8) -> None:
        if kmax < 1:
            raise ValueError(f"kmax must be at least 1, got {kmax}")
        self.kmax = kmax
        self._rows: list[npt.NDArray[np.float64]] = []

    def add(self, spectrum: npt.ArrayLike) -> None:
        """Add the eigenvalues of one operator: its kmax moments.

        The moments of every measurement are kept, for the Gamma method.

        Parameters
        ----------
        spectrum : array_like
            The eigenvalues of one operator (any shape, flattened), in chain order.

        See Also
        --------
        MomentAccumulator.result : The means of the moments added.

        Examples
        --------
        >>> from mvl.spectral import MomentAccumulator
        >>> MomentAccumulator(kmax=2).add([-1.0, 2.0])
        """
        lam = np.asarray(spectrum, dtype=np.float64).ravel()
        self._rows.append(np.array([np.sum(lam**k) for k in range(1, self.kmax + 1)]))

    def series(self) -> npt.NDArray[np.float64]:
        """The moments Tr D^k of every measurement.

        The series behind :meth:`result`, in chain order.

        Returns
        -------
        numpy.ndarray
            Shape (measurements, kmax): column k - 1 holds Tr D^k.

        See Also
        --------
        MomentAccumulator.result : Their means.

        Examples
        --------
        >>> from mvl.spectral import MomentAccumulator
        >>> acc = MomentAccumulator(kmax=3)
        >>> acc.add([1.0, 2.0])
        >>> acc.series().tolist()
        [[3.0, 5.0, 9.0]]
        """
        return np.array(self._rows).reshape(len(self._rows), self.kmax)

    def result(self) -> dict[int, Estimate]:
        """The mean of each moment, with its Gamma-method error.

        The error takes the autocorrelation of the series into account.

        Returns
        -------
        dict of int to mvl.Estimate
            {k: <Tr D^k>}; with one measurement, or where Tr D^k never changed
            (the odd moments of a spectrum symmetric about 0), the error is NaN.

        See Also
        --------
        mvl.gamma_method : The errors.

        Examples
        --------
        >>> from mvl.spectral import MomentAccumulator
        >>> acc = MomentAccumulator(kmax=1)
        >>> acc.add([1.0, 2.0])
        >>> acc.result()[1].mean
        3.0
        """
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

    What :func:`mvl.spacing_ratio` returns.

    Parameters
    ----------
    mean : mvl.Estimate
        The ratio of the summed r~ to the number of ratios over all spectra,
        with its jackknife error.
    edges : numpy.ndarray
        The bins of the histogram on [0, 1].
    density : numpy.ndarray
        The pooled histogram, normalised to area 1 on ``edges``.
    ratios_per_spectrum : float
        The average number of ratios a spectrum gave.
    clifford_type : tuple of int or None
        The type whose sector gave the levels (None: every level).

    See Also
    --------
    mvl.spacing_ratio : The function that gives it.

    Examples
    --------
    >>> import numpy as np, mvl
    >>> rng = np.random.default_rng(1)
    >>> levels = np.sort(rng.uniform(size=(200, 50)), axis=1)
    >>> mvl.spacing_ratio(levels).ratios_per_spectrum
    48.0
    """

    mean: Estimate
    edges: npt.NDArray[np.float64]
    density: npt.NDArray[np.float64]
    ratios_per_spectrum: float
    clifford_type: tuple[int, int] | None

    def nearest(self) -> str:
        """The reference ensemble (Poisson, GOE, GUE, GSE) whose <r~> is closest.

        The means compared with are those of
        :data:`~mvl.spectral.levels.REFERENCE_MEANS`: 0.3863 Poisson, 0.5307
        GOE, 0.5996 GUE, 0.6744 GSE.

        Returns
        -------
        str
            The name of the ensemble.

        See Also
        --------
        mvl.spacing_ratio : The ratio compared.

        Examples
        --------
        >>> import numpy as np, mvl
        >>> rng = np.random.default_rng(1)
        >>> levels = np.sort(rng.uniform(size=(200, 50)), axis=1)
        >>> mvl.spacing_ratio(levels).nearest()
        'Poisson'
        """
        return min(REFERENCE_MEANS, key=lambda name: abs(REFERENCE_MEANS[name] - self.mean.mean))


class SpacingRatioAccumulator:
    """The spacing ratio r~ in one symmetry sector of each spectrum.

    Fed one spectrum per measurement with :meth:`add`, it keeps the sum and
    the number of ratios of each and their histogram (see
    :mod:`mvl.spectral.levels` for the sectors).

    Parameters
    ----------
    clifford_type : tuple of int, optional
        The type (p, q) whose symmetry sector gives the levels; None: every
        level, degeneracies merged.
    bins : int, default 20
        Bins of the histogram on [0, 1].
    rtol : float, default 1e-9
        Levels closer than ``rtol`` max abs(lambda) count as one.

    See Also
    --------
    mvl.spacing_ratio : The same from a source of spectra.

    Examples
    --------
    >>> import numpy as np
    >>> from mvl.spectral import SpacingRatioAccumulator
    >>> acc = SpacingRatioAccumulator(bins=4)
    >>> acc.add([0.0, 1.0, 3.0])  # spacings 1 and 2: r~ = 0.5
    >>> acc.result().mean.mean
    0.5
    """

    def __init__(
        self, clifford_type: tuple[int, int] | None = None, *, bins: int = 20, rtol: float = DEGENERACY_RTOL
    ) -> None:
        self.clifford_type = clifford_type
        self.rtol = rtol
        self.edges = np.linspace(0.0, 1.0, bins + 1, dtype=np.float64)
        self._counts = np.zeros(bins)
        self._rows: list[tuple[float, float]] = []

    def add(self, spectrum: npt.ArrayLike) -> None:
        """Add the eigenvalues of one operator: its levels in the symmetry sector of the type.

        The ratios of its consecutive spacings join the histogram and the sums.

        Parameters
        ----------
        spectrum : array_like
            The eigenvalues of one operator (any shape, flattened), in chain order.

        See Also
        --------
        SpacingRatioAccumulator.result : The ratio of the spectra added.

        Examples
        --------
        >>> from mvl.spectral import SpacingRatioAccumulator
        >>> SpacingRatioAccumulator().add([0.0, 1.0, 3.0])
        """
        levels = sector_levels(np.sort(np.asarray(spectrum, dtype=np.float64).ravel()), self.clifford_type, self.rtol)
        ratios = spacing_ratios(levels)
        self._counts += np.histogram(ratios, self.edges)[0]
        self._rows.append((float(ratios.sum()), float(ratios.size)))

    def result(self) -> SpacingRatio:
        """The mean of r~ with its jackknife error, and its histogram.

        With one spectrum the error is NaN.

        Returns
        -------
        SpacingRatio
            The mean, the histogram and the sector.

        Raises
        ------
        ValueError
            When no spectrum gave a ratio: the sector has fewer than 3 distinct
            levels per spectrum.

        See Also
        --------
        mvl.spacing_ratio : The same from a source of spectra.

        Examples
        --------
        >>> from mvl.spectral import SpacingRatioAccumulator
        >>> acc = SpacingRatioAccumulator()
        >>> acc.add([0.0, 1.0, 3.0])
        >>> acc.add([0.0, 1.0, 2.0])
        >>> acc.result().mean.mean
        0.75
        """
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
    """Every spectral observable of one ensemble.

    What :meth:`SpectralAccumulator.result` and
    :func:`mvl.spectral.spectral_summary` return.

    Parameters
    ----------
    density : SpectralDensity
        The eigenvalue density.
    dimension, variance : HeatKernelCurve
        The spectral dimension and variance.
    moments : dict of int to mvl.Estimate
        The moments <Tr D^k> for k = 1 .. kmax.
    spacing_ratio : SpacingRatio or None
        The spacing ratio; None when the sector has too few levels.

    See Also
    --------
    mvl.SpectralAccumulator : The accumulator that gives it.

    Examples
    --------
    >>> import numpy as np
    >>> # 400 spectra of 16 eigenvalues
    >>> spectra = np.random.default_rng(1).normal(size=(400, 16))
    >>> import mvl
    >>> summary = mvl.spectral.spectral_summary(spectra, kmax=2)
    >>> summary.dimension.name, summary.variance.name
    ('d_s', 'v_s')
    """

    density: SpectralDensity
    dimension: HeatKernelCurve
    variance: HeatKernelCurve
    moments: dict[int, Estimate]
    spacing_ratio: SpacingRatio | None


class SpectralAccumulator:
    """All spectral observables in one pass, fed one spectrum at a time.

    The density on ``edges``, d_s and v_s on ``t``, Tr D^k up to ``kmax`` and
    the spacing ratio in the sector of ``clifford_type``. It keeps sums over
    blocks of measurements and a few scalars per measurement, never the
    spectra, so a chain can measure on the fly: pass its :meth:`add` as the
    ``on_spectrum`` of :func:`mvl.run_chain`.

    Parameters
    ----------
    edges : array_like
        The bins of the density (see :class:`~mvl.spectral.DensityAccumulator`).
    t : array_like
        The grid of the heat kernel (see :class:`~mvl.spectral.HeatKernelAccumulator`).
    kmax : int, default 8
        The highest moment.
    clifford_type : tuple of int, optional
        The type whose sector gives the levels of the spacing ratio (None:
        every level, degeneracies merged).
    symmetrise : bool, default False
        As for :class:`~mvl.spectral.DensityAccumulator`.

    Raises
    ------
    ValueError
        When ``edges``, ``t`` or ``kmax`` is invalid (see the accumulators).

    See Also
    --------
    mvl.spectral.spectral_summary : The same from a source of spectra.
    mvl.run_chain : Its ``on_spectrum`` feeds an accumulator.

    Examples
    --------
    >>> import numpy as np, mvl
    >>> acc = mvl.SpectralAccumulator(edges=np.linspace(-4, 4, 81),
    ...                               t=np.geomspace(1e-3, 10, 41),
    ...                               clifford_type=(1, 0))
    >>> r = mvl.run_chain(1, 0, 4, -2.0, 1.0, thermalization=200, sweeps=1000,
    ...                   measure_every=10, seed=1, progress=False,
    ...                   on_spectrum=acc.add)
    >>> summary = acc.result()
    >>> summary.density.measurements
    100
    """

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
        """Add the eigenvalues of one operator to every observable.

        Each accumulator takes the spectrum in turn.

        Parameters
        ----------
        spectrum : array_like
            The eigenvalues of one operator (any shape, flattened), in chain order.

        See Also
        --------
        SpectralAccumulator.result : The observables of the spectra added.

        Examples
        --------
        >>> import mvl
        >>> acc = mvl.SpectralAccumulator(edges=[-3.0, 0.0, 3.0], t=[0.1, 1.0])
        >>> acc.add([-1.0, 0.5, 2.0])
        """
        for part in (self.density, self.heat_kernel, self.moments, self.spacing):
            part.add(spectrum)

    def result(self) -> SpectralSummary:
        """Every observable of the spectra added.

        Each as its accumulator gives it.

        Returns
        -------
        SpectralSummary
            The summary; ``spacing_ratio`` is None when the sector has too few
            levels.

        See Also
        --------
        mvl.spectral.spectral_summary : The same from a source of spectra.

        Examples
        --------
        >>> import mvl
        >>> acc = mvl.SpectralAccumulator(edges=[-3.0, 0.0, 3.0], t=[0.1, 1.0])
        >>> acc.add([-1.0, 0.5, 2.0])
        >>> acc.result().spacing_ratio.mean.mean  # spacings 1.5 and 1.5
        1.0
        """
        dimension, variance = self.heat_kernel.result()
        try:
            ratio: SpacingRatio | None = self.spacing.result()
        except ValueError:
            ratio = None
        return SpectralSummary(self.density.result(), dimension, variance, self.moments.result(), ratio)
