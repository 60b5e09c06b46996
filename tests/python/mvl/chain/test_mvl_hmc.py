"""Hybrid Monte Carlo in the package: the same ensembles as Metropolis, exact state."""

import numpy as np
import pytest

import _mvl
import mvl
import mvl_tolerances as tol
from mvl import _engine
from mvl.io.state import restore_sampler, sampler_state

QUARTIC = [(1, 0, 4), (0, 1, 4), (1, 1, 3), (2, 0, 3), (1, 3, 3)]


@pytest.mark.parametrize(("p", "q", "dim"), QUARTIC)
def test_hmc_and_metropolis_sample_the_same_ensemble(p, q, dim):
    # Two exact samplers of one weight: their <Tr D^2> agree within errors,
    # and HMC satisfies the Schwinger-Dyson identity <2 g2 Tr D^2 + 4 g4 Tr D^4> = n N^2 - n_L.
    g2, g4 = -1.0, 1.0
    common = dict(thermalization=400, tune=True, tune_interval=20, progress=False)
    hmc = mvl.run_chain(p, q, dim, g2, g4, sweeps=6000, measure_every=2, seed=31, sampler="hmc", **common)
    metropolis = mvl.run_chain(p, q, dim, g2, g4, sweeps=6000, measure_every=2, seed=32, **common)
    a, b = hmc.estimate("trace_d2"), metropolis.estimate("trace_d2")
    assert abs(a.mean - b.mean) < tol.SD_SIGMAS * np.hypot(a.error, b.error)
    sd = mvl.gamma_method(2 * g2 * hmc.trace_d2 + 4 * g4 * hmc.trace_d4)
    exact = mvl.proposals_per_sweep(p, q, dim)
    assert abs(sd.mean - exact) < tol.SD_SIGMAS * sd.error
    assert sd.error < tol.SD_MAX_REL_ERROR * exact
    assert 0.6 < hmc.acceptance.mean() < 0.95  # tuned towards 0.8


@pytest.mark.parametrize(("p", "q"), [(1, 0), (1, 1), (0, 3), (1, 3), (2, 2)])
def test_hmc_state_continues_bit_for_bit(p, q):
    dirac = _mvl.DiracOperator(p, q, 3)
    _engine.randomize(dirac, 4)
    sampler = _engine.HybridMonteCarlo(-1.0, 1.0, 0.02, 7, 3, 9, 0.1)
    _engine.update(sampler, dirac)
    copy_dirac = _mvl.DiracOperator(p, q, 3)
    _engine.set_matrices(copy_dirac, _engine.get_matrices(dirac))
    copy = restore_sampler(sampler_state(sampler))
    for _ in range(3):
        assert _engine.update(sampler, dirac) == _engine.update(copy, copy_dirac)
        assert np.array_equal(_engine.get_matrices(dirac), _engine.get_matrices(copy_dirac))


def test_hmc_chain_resumes_and_tempering_runs_hmc(tmp_path):
    options = dict(sweeps=60, thermalization=40, measure_every=2, tune=True, tune_interval=10, seed=5,
                   sampler="hmc", trajectory_steps=6, progress=False)  # fmt: skip
    reference = mvl.run_chain(1, 1, 3, -1.0, 1.0, **options)

    def stop_at_10(index, values):
        if index == 10:
            import signal

            signal.raise_signal(signal.SIGINT)

    checkpoint = tmp_path / "hmc.ckpt"
    mvl.run_chain(1, 1, 3, -1.0, 1.0, checkpoint=checkpoint, callback=stop_at_10, **options)
    resumed = mvl.run_chain(1, 1, 3, -1.0, 1.0, checkpoint=checkpoint, resume=True, **options)
    resumed.elapsed = reference.elapsed
    assert resumed == reference and reference.parameters.sampler == "hmc"
    # Gaussian rungs sampled by HMC replicas: <Tr D^2> = K / (2 g2).
    ladder = [0.6, 1.0, 1.6]
    r = mvl.run_tempering(1, 1, 3, ladder, 0.0, sweeps=3000, thermalization=200, measure_every=2, seed=3,
                          tune_interval=20, sampler="hmc", workers=2, progress=False)  # fmt: skip
    k = mvl.proposals_per_sweep(1, 1, 3)
    for g2, chain in zip(ladder, r.chains):
        e = chain.estimate("trace_d2")
        assert abs(e.mean - k / (2 * g2)) < tol.SD_SIGMAS * e.error


def test_bad_sampler_settings_are_refused():
    with pytest.raises(ValueError, match="sampler must be one of"):
        mvl.run_chain(1, 0, 2, 1.0, 1.0, sweeps=2, thermalization=0, sampler="gibbs", progress=False)
    with pytest.raises(ValueError, match="trajectory_steps"):
        mvl.run_chain(1, 0, 2, 1.0, 1.0, sweeps=2, thermalization=0, sampler="hmc", trajectory_steps=0,
                      progress=False)  # fmt: skip
    with pytest.raises(ValueError, match="step"):
        _engine.HybridMonteCarlo(1.0, 1.0, -0.1, 5, 1, 1)
