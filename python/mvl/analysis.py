"""Statistical errors of Monte Carlo time series.

Two estimators are offered:

* :func:`gamma_method` gives the mean of a primary observable, its standard
  error and its integrated autocorrelation time by Wolff's Gamma method with
  automatic windowing (U. Wolff, "Monte Carlo errors with less errors",
  Comput. Phys. Commun. 156 (2004) 143).
* :func:`jackknife` gives the error of a derived quantity, any function of the
  samples such as a susceptibility or a Binder-type ratio, by the
  delete-one-bin jackknife over bins long enough to be independent.

Autocorrelation time convention: everywhere in this package

    tau_int = 1/2 + sum_{t >= 1} rho(t),

with rho(t) the normalised autocorrelation function, so that the variance of
the mean of N samples is 2 tau_int var(x) / N and uncorrelated data have
tau_int = 1/2. Times are in units of the series index (one measurement).
Other codes often use 1 + 2 sum rho(t), twice this value (for example
``emcee.autocorr.integrated_time``).
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import SupportsFloat

import numpy as np
import numpy.typing as npt

__all__ = [
    "ConstantSeriesWarning",
    "Estimate",
    "ShortChainWarning",
    "autocorrelation",
    "binder_cumulant",
    "binder_ratio",
    "default_bin_size",
    "format_with_error",
    "gamma_method",
    "jackknife",
    "jackknife_bins",
    "susceptibility",
]

# A chain shorter than this many integrated autocorrelation times gives
# unreliable errors (Wolff's tau_int convention, see the module docstring).
MIN_LENGTH_OVER_TAU = 100.0


class ShortChainWarning(UserWarning):
    """The chain is too short for a trustworthy error estimate.

    Issued by :func:`gamma_method` when no autocorrelation window is found
    within half the series, or when the series is shorter than 100 integrated
    autocorrelation times, and by :func:`jackknife` when the autocorrelation
    asks for longer bins than 20 bins allow. The estimate is still returned.

    See Also
    --------
    gamma_method : The estimate that warns.
    """


class ConstantSeriesWarning(UserWarning):
    """The series never changed, so its error cannot be estimated.

    A Markov chain whose observable is constant has not moved (or the
    observable cannot vary); a zero error would claim a precision the chain
    does not have, so the error is NaN instead.

    See Also
    --------
    mvl.FrozenChainWarning : The warning of a chain that did not move.
    """


@dataclass(frozen=True)
class Estimate:
    """Mean and standard error of an observable, with its autocorrelation.

    What :func:`gamma_method`, :func:`jackknife` and the results' ``estimate``
    methods return; the parameters are kept as attributes of the same name.

    Parameters
    ----------
    mean : float
        The estimate itself: the mean of the series, or the derived quantity.
    error : float
        Its standard error (NaN when it cannot be estimated).
    tau_int : float, default NaN
        The integrated autocorrelation time in units of the series index,
        tau_int = 1/2 + sum_{t>=1} rho(t). NaN for a jackknife estimate, which
        has no autocorrelation analysis of its own.
    tau_int_error : float, default NaN
        The error of ``tau_int`` (NaN for a jackknife estimate).
    window : int, default 0
        The summation window W chosen for tau_int; for a jackknife estimate,
        the bin size used.
    samples : int, default 0
        The length of the series.
    """

    mean: float
    error: float
    tau_int: float = math.nan
    tau_int_error: float = math.nan
    window: int = 0
    samples: int = 0


def _as_series(series: npt.ArrayLike) -> npt.NDArray[np.float64]:
    x = np.asarray(series, dtype=np.float64)
    if x.ndim != 1:
        raise ValueError(f"expected a one-dimensional series, got shape {x.shape}")
    if x.size < 2:
        raise ValueError(f"a series needs at least 2 entries for an error, got {x.size}")
    return x


def _autocovariance(x: npt.NDArray[np.float64], max_lag: int) -> npt.NDArray[np.float64]:
    """Gamma(t) = 1/(N - t) sum_i (x_i - mean)(x_{i+t} - mean) for t = 0 .. max_lag."""
    n = x.size
    d = x - x.mean()
    size = 1 << (2 * n - 1).bit_length()  # zero padding: no wrap-around
    f = np.fft.rfft(d, size)
    sums = np.fft.irfft(f * np.conj(f), size)[: max_lag + 1]
    result: npt.NDArray[np.float64] = sums / (n - np.arange(max_lag + 1))
    return result


def autocorrelation(series: npt.ArrayLike, max_lag: int | None = None) -> npt.NDArray[np.float64]:
    r"""Normalised autocorrelation function rho(t) = Gamma(t) / Gamma(0).

    Gamma(t) is estimated with 1/(N - t) normalisation, the sample mean
    subtracted, by FFT with zero padding (no wrap-around).

    Parameters
    ----------
    series : array_like
        A one-dimensional series of at least 2 entries.
    max_lag : int or None, default None
        The largest lag t; by default N // 2, at most N - 1.

    Returns
    -------
    numpy.ndarray
        The values rho(0), ..., rho(max_lag). A constant series has rho = 1 at
        t = 0 and 0 beyond.

    Raises
    ------
    ValueError
        A series that is not one-dimensional or has fewer than 2 entries.

    See Also
    --------
    gamma_method : The integrated autocorrelation time and the error of the mean.

    Notes
    -----
    .. math::

        \Gamma(t) = \frac{1}{N - t} \sum_{i=1}^{N-t} (x_i - \bar x)(x_{i+t} - \bar x),
        \qquad \rho(t) = \Gamma(t) / \Gamma(0).

    Examples
    --------
    >>> import numpy as np
    >>> from mvl import autocorrelation
    >>> rho = autocorrelation(np.sin(np.arange(100) / 5.0), max_lag=3)
    >>> rho.shape, float(rho[0])
    ((4,), 1.0)
    """
    x = _as_series(series)
    lag = x.size // 2 if max_lag is None else min(int(max_lag), x.size - 1)
    gamma = _autocovariance(x, lag)
    if gamma[0] <= 0.0:
        rho = np.zeros_like(gamma)
        rho[0] = 1.0
        return rho
    result: npt.NDArray[np.float64] = gamma / gamma[0]
    return result


def gamma_method(
    series: npt.ArrayLike,
    *,
    s_tau: float = 1.5,
    min_length_over_tau: float = MIN_LENGTH_OVER_TAU,
    name: str = "series",
) -> Estimate:
    r"""Mean, standard error and integrated autocorrelation time of a series.

    Wolff's Gamma method with automatic windowing (U. Wolff, "Monte Carlo
    errors with less errors", Comput. Phys. Commun. 156 (2004) 143): the
    autocovariance is summed up to the window that minimises the sum of the
    statistical and the truncation error of tau_int (see Notes).

    Parameters
    ----------
    series : array_like
        A one-dimensional series of at least 2 entries, one per measurement.
    s_tau : float, default 1.5
        Wolff's S: the assumed ratio of the slowest mode's decay time to
        tau_int; raise it for slowly decaying tails.
    min_length_over_tau : float, default 100.0
        A series shorter than this many tau_int warns.
    name : str, default "series"
        The name the warnings give the series.

    Returns
    -------
    Estimate
        The mean, its error, tau_int (convention 1/2 + sum_{t>=1} rho(t), in
        units of the series index: uncorrelated data give 1/2), its error, the
        window W and the length N.

    Raises
    ------
    ValueError
        A series that is not one-dimensional or has fewer than 2 entries.

    Warns
    -----
    ShortChainWarning
        No window is found before N/2, or N is shorter than
        ``min_length_over_tau`` tau_int; the estimate is still returned.
    ConstantSeriesWarning
        The series is constant: error and tau_int are NaN (a chain that never
        moved says nothing about the fluctuations of its observable).

    See Also
    --------
    jackknife : Errors of derived quantities.
    autocorrelation : The normalised autocorrelation function.

    Notes
    -----
    The window W is the first where

    .. math::

        g(W) = e^{-W/\tau_W} - \frac{\tau_W}{\sqrt{W N}}, \qquad
        \tau_W = \frac{S}{\ln\frac{2\tau_\mathrm{int}(W) + 1}{2\tau_\mathrm{int}(W) - 1}}

    turns negative. The leading bias of Gamma(t) from subtracting the sample
    mean is then removed (Gamma(t) += C(W)/N), and

    .. math::

        \mathrm{error} = \sqrt{C(W)/N}, \quad C(W) = \Gamma(0) + 2\sum_{t=1}^{W}\Gamma(t), \quad
        \tau_\mathrm{int} = \frac{C(W)}{2\Gamma(0)}, \quad
        \delta\tau_\mathrm{int} = 2\tau_\mathrm{int}\sqrt{(W + 1/2 - \tau_\mathrm{int})/N}.

    The variance of the mean of N samples is then 2 tau_int var(x) / N. Other
    codes often use 1 + 2 sum rho(t), twice this value (for example
    ``emcee.autocorr.integrated_time``). The windowing assumes positive
    autocorrelation, as Markov chains of this kind show: when rho(1) <= 0 the
    window closes at W = 1.

    Examples
    --------
    >>> import numpy as np
    >>> from mvl import gamma_method
    >>> x = np.random.default_rng(1).normal(size=10_000)
    >>> est = gamma_method(x)
    >>> bool(abs(est.mean) < 3 * est.error), round(est.tau_int, 1)
    (True, 0.5)
    """
    x = _as_series(series)
    n = x.size
    mean = float(x.mean())
    w_max = n // 2
    gamma = _autocovariance(x, w_max)
    # A constant series has no fluctuation (its rounded deviations from the
    # computed mean are not one), nothing to correlate and no error to give.
    if gamma[0] <= 0.0 or x.min() == x.max():
        warnings.warn(
            f"{name}: all {n} values are equal, so the error cannot be estimated (NaN); "
            "unless the quantity cannot vary, the chain has not moved: tune the proposal scale "
            "(or give a smaller one) and thermalise longer",
            ConstantSeriesWarning,
            stacklevel=2,
        )
        return Estimate(mean, math.nan, math.nan, math.nan, 0, n)

    window = 0
    partial_sum = 0.0  # sum_{t=1}^{W} rho(t) = tau_int(W) - 1/2
    for w in range(1, w_max + 1):
        partial_sum += gamma[w] / gamma[0]
        if partial_sum <= 0.0:
            window = w  # correlation already exhausted
            break
        tau_w = s_tau / math.log((partial_sum + 1.0) / partial_sum)
        if math.exp(-w / tau_w) - tau_w / math.sqrt(w * n) < 0.0:
            window = w
            break
    else:
        window = w_max
        warnings.warn(
            f"{name}: no autocorrelation window found within half the chain "
            f"({n} samples); the chain is too short for its autocorrelation time",
            ShortChainWarning,
            stacklevel=2,
        )

    c_w = float(gamma[0] + 2.0 * gamma[1 : window + 1].sum())
    gamma0 = float(gamma[0]) + c_w / n  # bias correction of Gamma(t), Wolff eq. (49)
    # Strongly anticorrelated data (an alternating series) can make the summed
    # covariance vanish: the mean then has no error to leading order.
    c_w = max(c_w * (1.0 + (2 * window + 1) / n), 0.0)
    tau = c_w / (2.0 * gamma0)
    tau_error = 2.0 * tau * math.sqrt(max(window + 0.5 - tau, 0.0) / n)
    if n < min_length_over_tau * tau:
        warnings.warn(
            f"{name}: {n} samples are only {n / tau:.0f} integrated autocorrelation "
            f"times (tau_int = {tau:.3g}); at least {min_length_over_tau:.0f} are "
            "needed for a reliable error",
            ShortChainWarning,
            stacklevel=2,
        )
    return Estimate(mean, math.sqrt(c_w / n), float(tau), float(tau_error), window, n)


def jackknife(
    func: Callable[[npt.NDArray[np.float64]], SupportsFloat],
    data: npt.ArrayLike,
    *,
    bin_size: int | None = None,
) -> Estimate:
    r"""Value and jackknife error of a function of the means of some series.

    The delete-one-bin jackknife: the error of a derived quantity, any function
    of the samples' means such as a susceptibility or a Binder-type ratio, over
    bins long enough to be independent.

    Parameters
    ----------
    func : callable
        Maps the vector of column means (shape (k,), or a 0-d array for one
        series) to the derived quantity.
    data : array_like
        One sample per row: shape (N,) for one series or (N, k) for k series
        measured together (for example Tr D^2 and its square). Moments enter
        as extra columns.
    bin_size : int or None, default None
        Rows per bin. By default four times the largest tau_int of the columns
        (Gamma method), rounded up, and at most N/20 so that at least 20 bins
        remain (:func:`mvl.analysis.default_bin_size`).

    Returns
    -------
    Estimate
        ``func`` of the full means (without bias subtraction), its jackknife
        error, ``window`` = the bin size and ``samples`` = N; tau_int is NaN.

    Raises
    ------
    ValueError
        ``data`` not 1-d or 2-d, a bin size below 1, or fewer than 2 bins.

    Warns
    -----
    ShortChainWarning
        The autocorrelation asks for longer bins than 20 bins allow (the
        default bin size only); the error is likely underestimated.

    See Also
    --------
    susceptibility : The jackknife of the variance of a series.
    mvl.analysis.jackknife_bins : The same from bin sums, for streams.

    Notes
    -----
    The rows are cut into B consecutive bins of ``bin_size`` rows (a tail that
    fills no whole bin is dropped); ``func`` is evaluated on the means of all
    kept rows and on the B sets of means that leave one bin out, and

    .. math::

        \mathrm{error}^2 = \frac{B - 1}{B} \sum_b \left(f_b - \overline{f}\right)^2.

    Bins must be long compared with the autocorrelation time for the error to
    be honest.

    Examples
    --------
    The ratio <x^2> / <x>^2 of Gaussian samples with mean 1 and variance 1 is 2
    (a Binder-type ratio of ``x**2`` and ``x**4`` reads alike):

    >>> import numpy as np
    >>> from mvl import jackknife
    >>> x = np.random.default_rng(2).normal(1.0, 1.0, size=20_000)
    >>> est = jackknife(lambda m: m[1] / m[0] ** 2, np.column_stack((x, x**2)))
    >>> bool(abs(est.mean - 2.0) < 3 * est.error)
    True
    """
    rows = np.asarray(data, dtype=np.float64)
    if rows.ndim not in (1, 2):
        raise ValueError(f"expected samples as rows of a 1-d or 2-d array, got shape {rows.shape}")
    n = rows.shape[0]
    if bin_size is None:
        bin_size = default_bin_size(rows)
    if bin_size < 1:
        raise ValueError(f"bin_size must be at least 1, got {bin_size}")
    num_bins = n // bin_size
    if num_bins < 2:
        raise ValueError(f"{n} samples make fewer than 2 bins of {bin_size}")
    kept = rows[: num_bins * bin_size]
    bin_sums = kept.reshape(num_bins, bin_size, *rows.shape[1:]).sum(axis=1)
    value, error = jackknife_bins(lambda m: np.float64(func(m)), bin_sums, bin_size)
    return Estimate(float(value), float(error), window=bin_size, samples=n)


def jackknife_bins(
    func: Callable[[npt.NDArray[np.float64]], npt.ArrayLike],
    bin_sums: npt.ArrayLike,
    bin_size: int,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    r"""Jackknife value and error of an array-valued function of means, from bin sums.

    This is what :func:`jackknife` does after binning a series; streaming
    estimators that keep only bin sums call it directly.

    Parameters
    ----------
    func : callable
        Maps means of the shape of one bin sum to an array of any fixed shape.
    bin_sums : array_like
        ``bin_sums[b]`` is the sum of the ``bin_size`` samples of bin b (any
        shape after the first axis).
    bin_size : int
        Samples per bin.

    Returns
    -------
    value : numpy.ndarray
        ``func`` of the means of all bins, of the shape ``func`` returns.
    error : numpy.ndarray
        Its jackknife error, of the same shape.

    Raises
    ------
    ValueError
        Fewer than 2 bins.

    See Also
    --------
    jackknife : The same from a series of samples.

    Notes
    -----
    Over the B leave-one-bin-out means,

    .. math::

        \mathrm{error}^2 = \frac{B - 1}{B} \sum_b \left(f_b - \overline{f}\right)^2.

    Examples
    --------
    >>> import numpy as np
    >>> from mvl.analysis import jackknife_bins
    >>> value, error = jackknife_bins(lambda m: m, np.array([1.0, 3.0, 2.0, 2.0]), 1)
    >>> float(value), round(float(error), 3)
    (2.0, 0.408)
    """
    sums = np.asarray(bin_sums, dtype=np.float64)
    num_bins = sums.shape[0]
    if num_bins < 2:
        raise ValueError(f"the jackknife needs at least 2 bins, got {num_bins}")
    total = sums.sum(axis=0)
    value = np.asarray(func(total / (num_bins * bin_size)), dtype=np.float64)
    rest = (num_bins - 1) * bin_size
    leave_out = np.array([np.asarray(func((total - sums[b]) / rest), dtype=np.float64) for b in range(num_bins)])
    spread = leave_out - leave_out.mean(axis=0)
    error = np.sqrt((num_bins - 1) / num_bins * np.einsum("b...,b...->...", spread, spread))
    return value, np.asarray(error, dtype=np.float64)


def default_bin_size(rows: npt.NDArray[np.float64]) -> int:
    """Jackknife bin size for series sampled together (one sample per row).

    Four times the largest tau_int of the columns (Gamma method), rounded up,
    and at most N/20 so that at least 20 bins remain. A constant column has
    nothing to correlate and counts as uncorrelated (tau_int = 1/2).

    Parameters
    ----------
    rows : numpy.ndarray
        The samples, one per row (shape (N,) or (N, ...)).

    Returns
    -------
    int
        The bin size, at least 1.

    Warns
    -----
    ShortChainWarning
        The autocorrelation asks for longer bins than 20 bins allow.

    See Also
    --------
    jackknife : The estimate that uses it.
    """
    columns = rows.reshape(rows.shape[0], -1).T
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ShortChainWarning)
        tau = max((gamma_method(c).tau_int for c in columns if c.min() != c.max()), default=0.5)
    # A series of two or three samples can give tau_int = 0 (its window closes
    # on the anticorrelation that subtracting the mean creates): bins of one.
    wanted = max(1, math.ceil(4.0 * tau))
    largest = max(1, rows.shape[0] // 20)
    if wanted > largest:
        warnings.warn(
            f"jackknife: bins of {wanted} samples (4 tau_int) are needed but only "
            f"{largest} leave 20 bins of {rows.shape[0]} samples; the error is "
            "likely underestimated",
            ShortChainWarning,
            stacklevel=3,
        )
    return min(wanted, largest)


def susceptibility(series: npt.ArrayLike, volume: float = 1.0, *, bin_size: int | None = None) -> Estimate:
    """Fluctuation (<x^2> - <x>^2) / volume of a series, with jackknife error.

    With x = Tr D^2 and volume = N^2 this is the susceptibility of Tr D^2 that
    the chain summaries report (:meth:`mvl.ChainResult.estimate`). The series is
    centred first: the variance is shift-invariant, and centring avoids
    cancellation.

    Parameters
    ----------
    series : array_like
        A one-dimensional series of at least 2 entries.
    volume : float, default 1.0
        The divisor of the variance.
    bin_size : int or None, default None
        As for :func:`jackknife` (by default from the autocorrelation of x and
        x^2).

    Returns
    -------
    Estimate
        The fluctuation, its jackknife error and the bin size.

    Raises
    ------
    ValueError
        A series that is not one-dimensional or has fewer than 2 entries.

    Warns
    -----
    ShortChainWarning
        As for :func:`jackknife`.

    See Also
    --------
    jackknife : The estimator behind it.

    Examples
    --------
    >>> import numpy as np
    >>> from mvl import susceptibility
    >>> x = np.random.default_rng(3).normal(0.0, 2.0, size=10_000)
    >>> est = susceptibility(x, volume=4.0)  # var(x) / 4 = 1
    >>> bool(abs(est.mean - 1.0) < 4 * est.error)
    True
    """
    x = _as_series(series)
    x = x - x.mean()  # the variance is shift-invariant; centring avoids cancellation
    moments = np.column_stack((x, x * x))
    return jackknife(lambda m: (m[1] - m[0] ** 2) / volume, moments, bin_size=bin_size)


def binder_ratio(m2: float, m4: float, components: int) -> float:
    """The Binder cumulant of an order-parameter vector from its moments.

    Parameters
    ----------
    m2, m4 : float
        The averages <m^2> and <m^4> of the length :math:`m = |c|` of the vector.
    components : int
        The number n of components of c (at least 1).

    Returns
    -------
    float
        U = 1 - n / (n + 2) <m^4> / <m^2>^2.

    Raises
    ------
    ValueError
        For fewer than one component.

    Notes
    -----
    For an isotropic Gaussian vector of n components, :math:`m^2` is
    :math:`\\sigma^2` times a chi-squared variable of n degrees of freedom, so
    :math:`\\langle m^4\\rangle / \\langle m^2\\rangle^2 = (n + 2) / n` and
    U = 0: the disordered phase of a large system. For a vector of fixed
    length (the ordered phase) the ratio is 1 and U = 2 / (n + 2): 2/3 for one
    component (the usual Binder cumulant of a Z2 order parameter), 1/2 for
    two.

    Examples
    --------
    >>> binder_ratio(1.0, 1.0, 2)
    0.5
    """
    if components < 1:
        raise ValueError(f"a Binder cumulant needs a vector of at least one component, got {components}")
    return 1.0 - components / (components + 2.0) * m4 / (m2 * m2)


def binder_cumulant(series: npt.ArrayLike, components: int, *, bin_size: int | None = None) -> Estimate:
    """The Binder cumulant of the length of an order-parameter vector, with jackknife error.

    Parameters
    ----------
    series : array_like
        The length :math:`m = |c|` of the vector at every measurement.
    components : int
        The number n of components of c.
    bin_size : int, optional
        As for :func:`jackknife` (by default from the autocorrelation of
        m^2 and m^4).

    Returns
    -------
    Estimate
        U = 1 - n / (n + 2) <m^4> / <m^2>^2 (see :func:`binder_ratio`: 0 for a
        Gaussian vector, 2 / (n + 2) for a fixed length).

    Raises
    ------
    ValueError
        For fewer than one component, or a series too short for two bins.

    Examples
    --------
    A vector of fixed length has U = 2 / (n + 2):

    >>> import numpy as np
    >>> from mvl.analysis import binder_cumulant
    >>> m = 0.3 + 1e-3 * np.random.default_rng(1).normal(size=4000)
    >>> round(binder_cumulant(m, 2).mean, 3)
    0.5
    """
    m = _as_series(series)
    moments = np.column_stack((m * m, m**4))
    return jackknife(lambda means: binder_ratio(float(means[0]), float(means[1]), components), moments,
                     bin_size=bin_size)  # fmt: skip


def format_with_error(value: float, error: float) -> str:
    """Format 'value ± error' with the error to two significant digits.

    A value whose error is unknown (NaN) or unbounded (infinite) keeps that
    error in the text, so that it does not read as exact; a zero error prints
    the value alone.

    Parameters
    ----------
    value : float
        The value.
    error : float
        Its error.

    Returns
    -------
    str
        The value with the decimals the error's two digits need.

    See Also
    --------
    Estimate : What the tables print this way.

    Examples
    --------
    >>> format_with_error(1.23456, 0.0123)
    '1.235 ± 0.012'
    >>> format_with_error(2.5, float("nan"))
    '2.5 ± nan'
    """
    if not math.isfinite(value):
        return f"{value}"
    if not math.isfinite(error):
        return f"{value:.6g} ± {error}"
    if error <= 0.0:
        return f"{value:.6g}"
    decimals = max(0, 1 - math.floor(math.log10(error)))
    return f"{value:.{decimals}f} ± {error:.{decimals}f}"
