"""Error analysis for Monte Carlo time series."""

import numpy as np


def binned_mean(series, bin_size):
    """Mean of a correlated series with the standard error from bins.

    The series is cut into consecutive bins of `bin_size` entries (a tail that
    does not fill a bin is dropped) and the error of the mean is the spread of
    the bin means over sqrt(number of bins). For bins much longer than the
    integrated autocorrelation time the bin means are independent, and
    var(bin mean) * bin_size / (2 var(x)) estimates tau_int.

    Returns (mean, standard error, tau_int estimate).
    """
    x = np.asarray(series, dtype=float)
    num_bins = x.size // bin_size
    if num_bins < 2:
        raise ValueError("need at least two bins")
    used = x[: num_bins * bin_size]
    bins = used.reshape(num_bins, bin_size).mean(axis=1)
    var_bins = bins.var(ddof=1)
    error = np.sqrt(var_bins / num_bins)
    tau_int = 0.5 * bin_size * var_bins / used.var(ddof=1)
    return used.mean(), error, tau_int
