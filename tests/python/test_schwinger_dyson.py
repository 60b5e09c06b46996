"""Statistical check of the Metropolis sampler against an exact identity.

For the weight exp(-S) with S = g_2 Tr D^2 + g_4 Tr D^4, rescaling every
random matrix, M_k -> (1 + eps) M_k, inside the partition function gives

    < 2 g_2 Tr D^2 + 4 g_4 Tr D^4 > = n N^2 - n_L,

since Tr D^2 and Tr D^4 are homogeneous of degree 2 and 4 and S depends on
n N^2 - n_L real degrees of freedom: the trace of each L-type matrix drops out
of D (it enters only through a commutator), so those n_L directions are flat
and contribute nothing. Here n = 2^(p+q-1) is the number of matrices.
"""

import numpy as np
import pytest

import _mvl
import tolerances as tol
from stats import binned_mean

G_4 = 1.0
SWEEPS_PER_MEASUREMENT = 2
THERMALISATION_CALLS = 500
MEASUREMENTS = 100_000
BIN_SIZE = 500

# (p, q), N, n, n_L, g_2, proposal scale (chosen for acceptance 0.4-0.5), seed
CASES = [
    ((1, 0), 3, 1, 0, -1.0, 0.4, 20240611),
    ((1, 1), 2, 2, 1, -1.0, 0.4, 20240612),
    ((0, 2), 2, 2, 2, -1.0, 0.5, 20240613),
    ((1, 0), 3, 1, 0, -2.0, 0.35, 20240614),
]


@pytest.mark.parametrize("pq, dim, n, num_l, g_2, scale, seed", CASES,
                         ids=[f"{p}{q}-N{d}-g2={g}" for (p, q), d, _, _, g, _, _ in CASES])
def test_schwinger_dyson_identity(pq, dim, n, num_l, g_2, scale, seed):
    op = _mvl.DiracOperator(*pq, dim)
    sampler = _mvl.Metropolis(g_2, G_4, scale, SWEEPS_PER_MEASUREMENT, seed)
    trace_d2 = _mvl.Action(1.0, 0.0)
    trace_d4 = _mvl.Action(0.0, 1.0)

    for _ in range(THERMALISATION_CALLS):
        sampler.update_dirac(op)

    observable = np.empty(MEASUREMENTS)
    rates = np.empty(MEASUREMENTS)
    for k in range(MEASUREMENTS):
        rates[k] = sampler.update_dirac(op)
        observable[k] = 2.0 * g_2 * trace_d2.calculate_s(op) + 4.0 * G_4 * trace_d4.calculate_s(op)

    expected = n * dim * dim - num_l
    mean, error, tau = binned_mean(observable, BIN_SIZE)

    # the run is in the regime it was tuned for
    assert 0.3 <= rates.mean() <= 0.6, rates.mean()
    # the error bar is honest (bins much longer than tau_int) ...
    assert BIN_SIZE >= tol.SD_MIN_BIN_OVER_TAU * tau, tau
    # ... and small enough for the comparison to have power
    assert error < tol.SD_MAX_REL_ERROR * expected, error
    assert abs(mean - expected) < tol.SD_SIGMAS * error, (
        f"<2 g_2 Tr D^2 + 4 g_4 Tr D^4> = {mean:.4f} +- {error:.4f}, exact {expected}")


def test_binned_error_on_known_process():
    """The estimator on an AR(1) series, x_t = rho x_(t-1) + noise, whose
    tau_int = (1 + rho) / (2 (1 - rho)) and error of the mean
    sqrt(2 tau_int var(x) / T) are known exactly."""
    rho, length = 0.6, 200_000
    rng = np.random.default_rng(12345)
    noise = rng.standard_normal(length)
    x = np.empty(length)
    x[0] = noise[0] / np.sqrt(1.0 - rho**2)
    for t in range(1, length):
        x[t] = rho * x[t - 1] + noise[t]
    tau_exact = (1.0 + rho) / (2.0 * (1.0 - rho))
    error_exact = np.sqrt(2.0 * tau_exact / (1.0 - rho**2) / length)

    mean, error, tau = binned_mean(x + 3.0, 500)
    assert tau == pytest.approx(tau_exact, rel=tol.STATS_REL)
    assert error == pytest.approx(error_exact, rel=tol.STATS_REL)
    assert abs(mean - 3.0) < tol.SD_SIGMAS * error_exact
    # uncorrelated data: no inflation of the naive error
    _, _, tau_white = binned_mean(noise, 500)
    assert tau_white == pytest.approx(0.5, rel=tol.STATS_REL)
