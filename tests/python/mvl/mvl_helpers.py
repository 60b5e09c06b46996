"""Series with known statistics for the tests of the error analysis, and the reweighting of a chain."""

import math

import numpy as np
import pytest

import mvl


def ar1(phi, n, seed):
    """AR(1) series x_t = phi x_{t-1} + e_t with unit Gaussian innovations.

    Started in equilibrium, so the series is stationary with variance
    1 / (1 - phi^2), autocorrelation rho(t) = phi^t and, in the convention
    tau_int = 1/2 + sum_{t>=1} rho(t), tau_int = (1 + phi) / (2 (1 - phi)).
    """
    rng = np.random.default_rng(seed)
    e = rng.standard_normal(n)
    x = np.empty(n)
    x[0] = e[0] / np.sqrt(1.0 - phi**2)
    for i in range(1, n):
        x[i] = phi * x[i - 1] + e[i]
    return x


def ar1_tau(phi):
    return (1.0 + phi) / (2.0 * (1.0 - phi))


def ar1_error(phi, n):
    """Exact asymptotic standard error of the mean of n AR(1) entries."""
    return np.sqrt(2.0 * ar1_tau(phi) / (1.0 - phi**2) / n)


@pytest.fixture(scope="module")
def tuned_chain():
    """A small tuned chain of type (1, 0) with spectra, for storage, plots and CLI.

    Test modules import this fixture by name. (A conftest.py here would
    shadow the one in tests/python, whose helpers other tests import.)
    """
    return mvl.run_chain(
        1, 0, 3, -1.5, 1.0,
        sweeps=600, thermalization=100, measure_every=3,
        tune=True, tune_interval=20, seed=2024, spectra=True, progress=False,
    )  # fmt: skip


def gaussian_condensate(p, q, dim, g2):
    """<m>, N^2 var(m) of m = |c| at g4 = 0.

    Tr D^2 = d sum_k (2 N Tr M_k^2 + 2 s_k (Tr M_k)^2); along the trace mode
    of an H-type matrix, M_k = (t / N) 1 + traceless, it is 4 d t^2, so each
    c_k = t / N is Gaussian with variance 1 / (8 d g2 N^2), independent of
    the rest, and m / sigma has the chi distribution of n_H degrees of freedom.
    """
    n = mvl.results.condensate.h_type_count(p, q)
    sigma = 1.0 / math.sqrt(8 * 2 ** ((p + q) // 2) * g2 * dim**2)
    ratio = math.sqrt(2) * math.exp(math.lgamma((n + 1) / 2) - math.lgamma(n / 2))  # <m> / sigma
    return sigma * ratio, dim**2 * sigma**2 * (n - ratio**2)


def reweighted_mean(values, log_weight):
    """<values> under the weight exp(log_weight) relative to the chain's own, with a jackknife error."""
    w = np.exp(log_weight - log_weight.max())
    return mvl.jackknife(lambda m: m[0] / m[1], np.column_stack((values * w, w)))
