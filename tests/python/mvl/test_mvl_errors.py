"""Error analysis: Gamma method and binned jackknife against known answers."""

import math
import warnings

import emcee
import numpy as np
import pytest

import mvl_tolerances as tol
from mvl_helpers import ar1, ar1_error, ar1_tau

from mvl import ConstantSeriesWarning, ShortChainWarning, gamma_method, jackknife, susceptibility
from mvl.analysis import autocorrelation, format_with_error

LONG = 100_000  # entries of the AR(1) series with known tau_int


@pytest.mark.filterwarnings("error::mvl.ShortChainWarning")
@pytest.mark.parametrize("phi", [0.0, 0.5, 0.8, 0.95])
@pytest.mark.parametrize("seed", [0, 1])
def test_gamma_method_recovers_ar1_statistics(phi, seed):
    x = ar1(phi, LONG, seed)
    e = gamma_method(x)
    exact_error = ar1_error(phi, LONG)
    assert abs(e.tau_int - ar1_tau(phi)) < tol.TAU_SIGMAS * e.tau_int_error
    assert e.error == pytest.approx(exact_error, rel=tol.ERROR_REL)
    assert abs(e.mean) < tol.MEAN_SIGMAS * exact_error
    assert e.samples == LONG
    # The window must reach well past tau_int but stay far below N/2.
    assert ar1_tau(phi) <= e.window < LONG // 100


@pytest.mark.parametrize("phi", [0.0, 0.5, 0.9])
def test_gamma_method_agrees_with_emcee(phi):
    x = ar1(phi, LONG, seed=7)
    e = gamma_method(x)
    # emcee's integrated_time is 1 + 2 sum rho(t): twice this package's tau_int.
    reference = emcee.autocorr.integrated_time(x)[0] / 2.0
    assert abs(e.tau_int - reference) < tol.EMCEE_SIGMAS * e.tau_int_error


def test_gamma_method_of_uncorrelated_data_is_the_naive_error():
    x = np.random.default_rng(3).uniform(size=20_000)
    e = gamma_method(x)
    assert e.tau_int == pytest.approx(0.5, abs=tol.TAU_SIGMAS * e.tau_int_error)
    assert e.error == pytest.approx(x.std(ddof=1) / math.sqrt(x.size), rel=tol.ERROR_REL)


def test_constant_series_has_no_error_and_warns():
    with pytest.warns(ConstantSeriesWarning, match="all 50 values are equal"):
        e = gamma_method(np.full(50, 2.5))
    assert e.mean == 2.5 and math.isnan(e.error) and math.isnan(e.tau_int)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        rho = autocorrelation(np.full(50, 2.5), 5)
    assert rho.tolist() == [1.0, 0, 0, 0, 0, 0]


@pytest.mark.parametrize(
    "series",
    [ar1(0.99, 3_000, seed=5), np.cumsum(np.random.default_rng(5).standard_normal(300))],
    ids=["tau_int 100", "random walk"],
)
def test_short_chain_warns(series):
    with pytest.warns(ShortChainWarning, match="integrated autocorrelation times"):
        e = gamma_method(series)
    assert math.isfinite(e.error) and e.error > 0


def test_autocorrelation_of_ar1_decays_geometrically():
    phi = 0.7
    rho = autocorrelation(ar1(phi, LONG, seed=2), max_lag=4)
    assert rho == pytest.approx(phi ** np.arange(5), abs=0.02)


@pytest.mark.parametrize("bad", [[1.0], np.zeros((4, 2))], ids=["one entry", "two-dimensional"])
def test_gamma_method_refuses_unusable_input(bad):
    with pytest.raises(ValueError):
        gamma_method(bad)


@pytest.mark.parametrize("bin_size", [1, 7])
def test_jackknife_of_the_mean_is_the_binned_standard_error(bin_size):
    x = np.random.default_rng(4).standard_normal(1_000)
    e = jackknife(np.mean, x, bin_size=bin_size)
    num_bins = x.size // bin_size
    bins = x[: num_bins * bin_size].reshape(num_bins, bin_size).mean(axis=1)
    assert e.mean == pytest.approx(bins.mean(), rel=tol.EXACT_REL)
    assert e.error == pytest.approx(bins.std(ddof=1) / math.sqrt(num_bins), rel=tol.EXACT_REL)
    assert e.window == bin_size


def test_susceptibility_error_matches_the_gaussian_result():
    # For n Gaussian samples of variance s2, var(sample variance) = 2 s2^2 / n.
    s2, n, volume = 4.0, 20_000, 9.0
    x = 100.0 + np.random.default_rng(8).normal(scale=math.sqrt(s2), size=n)
    e = susceptibility(x, volume, bin_size=50)
    assert e.mean == pytest.approx(x.var() / volume, rel=tol.EXACT_REL)
    assert e.error == pytest.approx(math.sqrt(2.0 / n) * s2 / volume, rel=tol.JACKKNIFE_REL)


def test_jackknife_of_a_ratio_of_two_columns_matches_error_propagation():
    rng = np.random.default_rng(9)
    n = 20_000
    data = np.column_stack((rng.normal(10.0, 2.0, n), rng.normal(5.0, 1.0, n)))
    e = jackknife(lambda m: m[0] / m[1], data, bin_size=100)
    ratio = 10.0 / 5.0
    delta_method = ratio * math.sqrt((2.0 / 10.0) ** 2 / n + (1.0 / 5.0) ** 2 / n)
    assert e.mean == pytest.approx(data[:, 0].mean() / data[:, 1].mean(), rel=tol.EXACT_REL)
    assert e.error == pytest.approx(delta_method, rel=tol.JACKKNIFE_REL)


def test_jackknife_default_bins_absorb_the_autocorrelation():
    phi, n = 0.9, 30_000
    x = ar1(phi, n, seed=6)
    exact = ar1_error(phi, n)
    assert jackknife(np.mean, x).error == pytest.approx(exact, rel=tol.JACKKNIFE_REL)
    # Unbinned, the error is too small by sqrt(2 tau_int), here about 4.4.
    assert jackknife(np.mean, x, bin_size=1).error < exact / 3


def test_jackknife_warns_when_bins_cannot_be_long_enough():
    with pytest.warns(ShortChainWarning, match="underestimated"):
        jackknife(np.mean, ar1(0.99, 2_000, seed=1))


@pytest.mark.parametrize(
    ("value", "error", "text"),
    [(1.23456, 0.0123, "1.235 ± 0.012"), (1234.5, 56.0, "1234 ± 56"), (0.5, 0.0, "0.5"), (2.0, math.nan, "2 ± nan"),
     (5.5, math.inf, "5.5 ± inf")],
)
def test_format_with_error(value, error, text):
    assert format_with_error(value, error) == text
