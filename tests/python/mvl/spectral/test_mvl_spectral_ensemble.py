"""Ensemble heat kernel from a few probes per configuration against exact spectra."""

import numpy as np
import pytest
from mvl_tolerances import ENSEMBLE_PROBE_SIGMAS, JACKKNIFE_REL

import _mvl
from mvl import _engine
from mvl.spectral.accumulators import HeatKernelAccumulator
from mvl.spectral.stochastic import StochasticHeatKernel, heat_kernel_probe_samples


def random_operator(p, q, n, seed):
    dirac = _mvl.DiracOperator(p, q, n)
    _engine.randomize(dirac, seed)
    return dirac


def grid_of(operators, points=9):
    """From 1/lambda_max^2 to the median 1/lambda_low^2 of the exact spectra."""
    exact = HeatKernelAccumulator([1.0])
    top = 0.0
    for dirac in operators:
        spectrum = dirac.get_eigenvalues()[:, 0]
        exact.add(spectrum)
        top = max(top, float(np.max(spectrum**2)))
    return np.geomspace(1.0 / top, exact.infrared_scale(), points)


@pytest.mark.parametrize("p, q, n, probes", [(1, 3, 3, 1), (2, 0, 5, 2), (0, 1, 6, 2), (0, 3, 3, 1)])
def test_ensemble_curves_agree_with_the_exact_spectra_of_the_same_configurations(p, q, n, probes):
    """Same 60 configurations: exact and stochastic d_s, v_s differ by the probe noise only,
    which the stochastic jackknife error (ensemble plus probe scatter) must bound; the
    infrared scales are both 1/lambda_low^2 of the typical configuration."""
    operators = [random_operator(p, q, n, seed) for seed in range(60)]
    t = grid_of(operators)
    exact, stochastic = HeatKernelAccumulator(t), StochasticHeatKernel(t, probes=probes, seed=5)
    for dirac in operators:
        exact.add(dirac.get_eigenvalues()[:, 0])
        stochastic.add_operator(dirac)
    for exact_curve, curve in zip(exact.result(), stochastic.result()):
        assert np.all(curve.error > 0)
        assert np.all(np.abs(curve.value - exact_curve.value) <= ENSEMBLE_PROBE_SIGMAS * curve.error), curve.name
    # Ritz values stop converging once the heat kernel has; the scale is within a factor 2.
    assert 0.5 < stochastic.infrared_scale() / exact.infrared_scale() <= 1.0 + 1e-9


def test_error_of_one_repeated_configuration_is_the_probe_scatter():
    """One operator added 300 times, one probe each: no ensemble variance is left, so the
    jackknife error of d_s is the standard error of the probe mean, computed here from the
    per-probe values of an independent set of 300 probes."""
    dirac = random_operator(1, 3, 3, seed=1)
    t = grid_of([dirac], points=5)
    stochastic = StochasticHeatKernel(t, probes=1, seed=2)
    for _ in range(300):
        stochastic.add_operator(dirac)
    values = heat_kernel_probe_samples(dirac, t, np.random.default_rng(3), probes=300).values
    k, x1 = values[:, 0, :], values[:, 1, :]
    # Delta method for d_s = 2 t <x1>/<k>: the scatter of (x1 - (<x1>/<k>) k) / <k>.
    ratio = x1.mean(axis=0) / k.mean(axis=0)
    linear = 2 * t * (x1 - ratio * k) / k.mean(axis=0)
    expected = linear.std(axis=0, ddof=1) / np.sqrt(300)
    d_s = stochastic.result()[0]
    np.testing.assert_allclose(d_s.error, expected, rtol=JACKKNIFE_REL)


def test_samples_on_another_grid_are_refused():
    dirac = random_operator(2, 0, 3, seed=0)
    samples = heat_kernel_probe_samples(dirac, [0.1, 1.0], np.random.default_rng(0))
    with pytest.raises(ValueError, match="another grid"):
        StochasticHeatKernel([0.1, 2.0]).add_samples(samples)


def test_a_chain_feeds_exact_and_stochastic_estimators_the_same_configurations():
    """run_chain hands each measured operator to ``on_operator`` before its spectrum goes to
    ``on_spectrum``: the operators are the chain's (their Tr D^2 is the recorded series) and
    the stochastic curves agree with the exact ones of the same configurations."""
    import mvl

    t = np.geomspace(0.05, 5.0, 7)
    exact, stochastic = HeatKernelAccumulator(t), StochasticHeatKernel(t, probes=2, seed=3)
    seen = []

    def on_operator(dirac):
        seen.append(_mvl.Action(1.0, 0.0).calculate_s(dirac))
        stochastic.add_operator(dirac)

    result = mvl.run_chain(2, 0, 4, -2.0, 1.0, sweeps=1800, thermalization=200, measure_every=30, seed=11,
                           progress=False, on_spectrum=exact.add, on_operator=on_operator)  # fmt: skip
    np.testing.assert_array_equal(seen, result.trace_d2)
    for exact_curve, curve in zip(exact.result(), stochastic.result()):
        assert curve.measurements == exact_curve.measurements == 60
        assert np.all(np.abs(curve.value - exact_curve.value) <= ENSEMBLE_PROBE_SIGMAS * curve.error), curve.name
