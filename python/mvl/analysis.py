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
    """The chain is too short for a trustworthy error estimate."""


class ConstantSeriesWarning(UserWarning):
    """The series never changed, so its error cannot be estimated.

    A Markov chain whose observable is constant has not moved (or the
    observable cannot vary); a zero error would claim a precision the chain
    does not have, so the error is NaN instead.
    """


@dataclass(frozen=True)
class Estimate:
    """Mean and standard error of an observable, with its autocorrelation.

    ``tau_int`` and ``tau_int_error`` are in units of the series index and
    follow the convention tau_int = 1/2 + sum_{t>=1} rho(t); ``window`` is the
    summation window W chosen for tau_int. For a jackknife estimate, which
    has no autocorrelation analysis of its own, ``tau_int`` and
    ``tau_int_error`` are NaN and ``window`` is the bin size used.
    ``samples`` is the length of the series.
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
    """Normalised autocorrelation function rho(t) = Gamma(t) / Gamma(0).

    Gamma(t) is estimated with 1/(N - t) normalisation for t = 0 .. max_lag
    (by default N // 2). A constant series has rho = 1 at t = 0 and 0
    beyond.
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
    """Mean, standard error and integrated autocorrelation time of a series.

    Wolff's Gamma method: the autocovariance Gamma(t) is summed up to the
    window W that minimises the sum of the statistical and the truncation
    error of tau_int, taken as the first W where

        g(W) = exp(-W / tau_W) - tau_W / sqrt(W N)

    turns negative, with tau_W = s_tau / ln((2 tau_int(W) + 1) / (2 tau_int(W) - 1)).
    ``s_tau`` (Wolff's S, 1.5 by default) is the assumed ratio of the
    slowest mode's decay time to tau_int; raise it for slowly decaying
    tails. The leading bias of Gamma(t) from subtracting the sample mean is
    then removed (Gamma(t) += C(W)/N), and

        error = sqrt(C(W) / N),  C(W) = Gamma(0) + 2 sum_{t=1}^{W} Gamma(t),
        tau_int = C(W) / (2 Gamma(0)),
        tau_int_error = 2 tau_int sqrt((W + 1/2 - tau_int) / N).

    tau_int follows the convention 1/2 + sum_{t>=1} rho(t) in units of the
    series index: uncorrelated data give 1/2.

    A :class:`ShortChainWarning` is issued when no window is found before
    N/2 or when N is shorter than ``min_length_over_tau`` tau_int; the
    estimate is still returned. A constant series has no error estimate:
    error and tau_int are NaN, with a :class:`ConstantSeriesWarning` (a chain
    that never moved says nothing about the fluctuations of its observable).
    The windowing assumes positive autocorrelation, as Markov
    chains of this kind show: when rho(1) <= 0 the window closes at W = 1.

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
    """Value and jackknife error of a function of the means of some series.

    ``data`` holds one sample per row, shape (N,) for one series or (N, k)
    for k series measured together (for example Tr D^2 and its square).
    ``func`` maps the vector of column means (shape (k,), or a 0-d array for
    one series) to the derived quantity. The rows are cut into B consecutive
    bins of ``bin_size`` rows (a tail that fills no whole bin is dropped);
    ``func`` is evaluated on the means of all kept rows and on the B sets of
    means that leave one bin out, and

        error^2 = (B - 1) / B * sum_b (f_b - mean_b f_b)^2.

    The value returned is ``func`` of the full means, without bias
    subtraction. Moments enter as extra columns, for example the
    susceptibility (see :func:`susceptibility`) or a Binder-type ratio::

        jackknife(lambda m: m[1] / m[0] ** 2, np.column_stack((x**2, x**4)))

    Bins must be long compared with the autocorrelation time for the error
    to be honest. By default the bin size is four times the largest tau_int
    of the columns (Gamma method), rounded up, and at most N/20 so that at
    least 20 bins remain; if the autocorrelation asks for longer bins than
    that, a :class:`ShortChainWarning` is issued.

    Examples
    --------
    The ratio <x^2> / <x>^2 of Gaussian samples with mean 1 and variance 1 is 2:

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
    """Jackknife value and error of an array-valued function of means, from bin sums.

    ``bin_sums[b]`` is the sum of the ``bin_size`` samples of bin b (any
    shape after the first axis). ``func`` maps means of that shape to an
    array of any fixed shape; value and error have that shape. The value is
    ``func`` of the means of all bins; the error is

        error^2 = (B - 1) / B * sum_b (f_b - mean_b f_b)^2

    over the B leave-one-bin-out means. This is what :func:`jackknife` does
    after binning a series; streaming estimators that keep only bin sums
    call it directly.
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

    Four times the largest tau_int of the columns (Gamma method), rounded
    up, and at most N/20 so that at least 20 bins remain; a
    :class:`ShortChainWarning` says when the autocorrelation asks for longer
    bins than that. A constant column has nothing to correlate and counts
    as uncorrelated (tau_int = 1/2).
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

    With x = Tr D^2 and volume = N^2 this is the susceptibility of Tr D^2
    that the chain summaries report. ``bin_size`` as for :func:`jackknife`
    (by default from the autocorrelation of x and x^2).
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
        The averages <m^2> and <m^4> of the length m = |c| of the vector.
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
        The length m = |c| of the vector at every measurement.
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
    """'value ± error' with the error to two significant digits.

    A value whose error is unknown (NaN) or unbounded (infinite) keeps that
    error in the text, so that it does not read as exact; a zero error
    prints the value alone.

    Examples
    --------
    >>> format_with_error(1.23456, 0.0123)
    '1.235 ± 0.012'
    """
    if not math.isfinite(value):
        return f"{value}"
    if not math.isfinite(error):
        return f"{value:.6g} ± {error}"
    if error <= 0.0:
        return f"{value:.6g}"
    decimals = max(0, 1 - math.floor(math.log10(error)))
    return f"{value:.{decimals}f} ± {error:.{decimals}f}"
