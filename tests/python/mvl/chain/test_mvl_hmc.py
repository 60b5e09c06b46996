"""Hybrid Monte Carlo in the package: exact ensembles with the default
arguments from either start, the same ensembles as Metropolis, exact state."""

import warnings

import numpy as np
import pytest

import _mvl
import mvl
import mvl_tolerances as tol
from mvl import _engine
from mvl.io.state import restore_sampler, sampler_state
from ctrl_c import ctrl_c_at_measurement

QUARTIC = [(1, 0, 4), (0, 1, 4), (1, 1, 3), (2, 0, 3), (1, 3, 3)]

# Type, N, couplings and start of chains run with HMC's default arguments:
# one-matrix and multi-matrix types, from the identity (where the starting
# step 0.2 is rejected at every trajectory) and from random matrices.
# g4 = 0 rows are Gaussian.
DEFAULT_CASES = [
    ((1, 0), 4, -2.5, 1.0, "identity"),
    ((0, 1), 4, -2.5, 1.0, "random"),
    ((1, 1), 4, -2.0, 1.0, "identity"),
    ((1, 3), 3, -2.5, 1.0, "random"),
    ((0, 1), 4, 1.5, 0.0, "identity"),
    ((2, 0), 3, 0.5, 0.0, "random"),
]
ALL_TYPES = [(p, s - p) for s in range(1, 6) for p in range(s + 1)]


@pytest.mark.parametrize(("pq", "dim", "g2", "g4", "start"), DEFAULT_CASES,
                         ids=[f"{p}{q}-N{n}-g2={a}-g4={b}-{s}" for (p, q), n, a, b, s in DEFAULT_CASES])  # fmt: skip
def test_hmc_with_default_arguments_samples_the_exact_ensemble(pq, dim, g2, g4, start):
    # Schwinger-Dyson: <2 g2 Tr D^2 + 4 g4 Tr D^4> = K, K = n N^2 - n_L the real
    # degrees of freedom. Gaussian (g4 = 0): g2 Tr D^2 is Gamma(K/2)-distributed,
    # so also var(Tr D^2) = K / (2 g2^2), i.e. chi = K / (2 g2^2 N^2).
    with warnings.catch_warnings():
        warnings.simplefilter("error", mvl.FrozenChainWarning)
        r = mvl.run_chain(*pq, dim, g2, g4, sweeps=4000, thermalization=400, measure_every=2, seed=3,
                          sampler="hmc", start=start, progress=False)  # fmt: skip
    assert r.parameters.tune and r.parameters.start == start and not r.warnings
    exact = mvl.proposals_per_sweep(*pq, dim)
    sd = mvl.gamma_method(2 * g2 * r.trace_d2 + 4 * g4 * r.trace_d4)
    assert abs(sd.mean - exact) < tol.SD_SIGMAS * sd.error, (sd, exact)
    assert sd.error < tol.SD_MAX_REL_ERROR * exact
    if g4 == 0.0:
        chi = r.estimate("susceptibility")
        assert abs(chi.mean - exact / (2 * g2**2 * dim**2)) < tol.GAUSSIAN_MOMENT_SIGMAS * chi.error


@pytest.mark.parametrize("pq", ALL_TYPES, ids=[f"{p}{q}" for p, q in ALL_TYPES])
def test_default_step_adapts_from_the_identity_for_every_small_type(pq):
    # At g2 = -2.5 the starting step 0.2 is too long from the identity (for
    # all but (0, 1) it is rejected at every trajectory); the adaptation must
    # reach the target within the thermalisation and leave a chain that moves.
    r = mvl.run_chain(*pq, 3, -2.5, 1.0, sweeps=100, thermalization=200, seed=4, sampler="hmc", progress=False)
    target = r.parameters.target_acceptance
    assert r.tuning_acceptance[0] < target - tol.TUNED_HMC_ACCEPTANCE_ABS and r.scale_used < r.parameters.scale
    assert abs(r.acceptance.mean() - target) < tol.TUNED_HMC_ACCEPTANCE_ABS
    assert np.unique(r.trace_d2).size > r.measurements // 2 and not r.warnings


def test_fixed_step_is_explicit_and_a_step_that_cannot_adapt_is_named():
    fixed = dict(sweeps=40, measure_every=2, seed=3, sampler="hmc", progress=False)
    with pytest.warns(mvl.FrozenChainWarning, match="let the step size adapt"):
        r = mvl.run_chain(1, 1, 4, -2.0, 1.0, thermalization=40, tune=False, **fixed)
    assert not r.parameters.tune and r.scale_used == 0.2 and np.ptp(r.trace_d2) == 0.0
    with pytest.warns(mvl.UntunedStepWarning, match="thermalization = 5 holds no tuning block"):
        with pytest.warns(mvl.FrozenChainWarning):  # and the step 0.2 is too long here too
            r = mvl.run_chain(1, 1, 4, -2.0, 1.0, thermalization=5, **fixed)
    assert not r.parameters.tune


@pytest.mark.parametrize(("p", "q", "dim"), QUARTIC)
def test_hmc_and_metropolis_sample_the_same_ensemble(p, q, dim):
    # Two exact samplers of one weight: their <Tr D^2> agree within errors,
    # and HMC satisfies the Schwinger-Dyson identity <2 g2 Tr D^2 + 4 g4 Tr D^4> = n N^2 - n_L.
    g2, g4 = -1.0, 1.0
    common = dict(thermalization=400, tune_interval=20, progress=False)
    hmc = mvl.run_chain(p, q, dim, g2, g4, sweeps=6000, measure_every=2, seed=31, sampler="hmc", **common)
    metropolis = mvl.run_chain(p, q, dim, g2, g4, sweeps=6000, measure_every=2, seed=32, tune=True, **common)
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
    checkpoint = tmp_path / "hmc.ckpt"
    mvl.run_chain(1, 1, 3, -1.0, 1.0, checkpoint=checkpoint, callback=ctrl_c_at_measurement(10), **options)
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
        mvl.run_chain(1, 0, 2, 1.0, 1.0, sweeps=2, thermalization=0, sampler="hmc", tune=False, trajectory_steps=0,
                      progress=False)  # fmt: skip
    with pytest.raises(ValueError, match="step"):
        _engine.HybridMonteCarlo(1.0, 1.0, -0.1, 5, 1, 1)
