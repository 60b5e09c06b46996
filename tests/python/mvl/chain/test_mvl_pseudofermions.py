"""Hybrid Monte Carlo with pseudofermions (even k on the types without
kernel and sectors): the same chain as HMC without flavours, the moments of
Tr D^2 and Tr D^4 against the chain with the dense fermion force, exact
continuation from a saved state, and the cases it refuses. The scaling
identity of these chains is in test_mvl_fermion_hmc.py."""

import numpy as np
import pytest

import _mvl
import mvl_tolerances as tol
from mvl import _engine, gamma_method, proposals_per_sweep, run_chain
from mvl.fermions import fermion_structure
from mvl.io.state import restore_sampler, sampler_state

STEP, STEPS, JITTER = 0.05, 8, 0.5


def pseudofermion_sampler(flavours, seed, trajectories=5):
    return _engine.PseudofermionHybridMonteCarlo(-0.7, 1.0, STEP, STEPS, trajectories, seed, JITTER, flavours,
                                                 1e-7, 1e-11)  # fmt: skip


def test_no_flavours_is_hybrid_monte_carlo_bit_for_bit():
    plain = _engine.HybridMonteCarlo(-0.7, 1.0, STEP, STEPS, 5, 17, JITTER)
    pseudo = pseudofermion_sampler(0, 17)
    a, b = _mvl.DiracOperator(1, 3, 2), _mvl.DiracOperator(1, 3, 2)
    _engine.randomize(a, 3)
    _engine.randomize(b, 3)
    for _ in range(3):
        assert plain.update_dirac(a) == pseudo.update_dirac(b)
    assert all(np.array_equal(x, y) for x, y in zip(_engine.get_matrices(a), _engine.get_matrices(b)))


def test_saved_state_continues_the_same_chain():
    # The fields are drawn afresh from the generator before each trajectory,
    # so the generator's state and the matrices decide the continuation.
    first, dirac = pseudofermion_sampler(2, 5), _mvl.DiracOperator(1, 1, 3)
    _engine.randomize(dirac, 4)
    first.update_dirac(dirac)
    copy = _mvl.DiracOperator(1, 1, 3)
    _engine.set_matrices(copy, _engine.get_matrices(dirac))
    again = restore_sampler(sampler_state(first))
    assert (again.force_tolerance, again.action_tolerance, again.flavours) == (1e-7, 1e-11, 2)
    assert first.update_dirac(dirac) == again.update_dirac(copy)
    assert all(np.array_equal(x, y) for x, y in zip(_engine.get_matrices(dirac), _engine.get_matrices(copy)))
    assert first.force_solves > 0 and first.force_iterations >= first.force_solves


# (type, N, k): one type with L-type matrices and two flavours, one with two
# fields; each at a coupling on either side of zero.
@pytest.mark.parametrize(("pq", "dim", "k"), [((1, 3), 2, 2), ((1, 1), 3, 4)])
@pytest.mark.parametrize("g2", [-1.5, 0.5])
def test_moments_agree_with_the_dense_fermion_chain(pq, dim, k, g2):
    def chain(method, seed):
        return run_chain(*pq, dim, g2, 1.0, sweeps=6000, thermalization=300, measure_every=2, seed=seed,
                         sampler="hmc", start="random", fermions=k, fermion_method=method, progress=False)  # fmt: skip

    dense, pseudo = chain("dense", 11), chain("pseudofermion", 12)
    assert pseudo.parameters.fermion_method == "pseudofermion"
    for name in ("trace_d2", "trace_d4"):
        a, b = dense.estimate(name), pseudo.estimate(name)
        assert abs(a.mean - b.mean) < tol.FERMION_SIGMAS * np.hypot(a.error, b.error), name


def test_a_loose_force_tolerance_keeps_the_chain_exact():
    # The force from CG stopped at a relative residual of 1e-2 is a
    # deterministic function of the matrices, so the leapfrog map stays
    # reversible and the accept step (solved to 1e-11) keeps the weight: the
    # scaling identity <2 g2 Tr D^2 + 4 Tr D^4> = n N^2 - n_L + k rank(D) holds.
    pq, dim, k, g2 = (1, 1), 3, 2, -1.0
    sampler = _engine.PseudofermionHybridMonteCarlo(g2, 1.0, 0.025, 10, 2, 23, JITTER, k, 1e-2, 1e-11)
    dirac = _mvl.DiracOperator(*pq, dim)
    _engine.randomize(dirac, 9)
    values, accepted = [], 0.0
    for sweep in range(3300):
        accepted += sampler.update_dirac(dirac)
        if sweep >= 300:
            spectrum = _engine.eigenvalues(dirac)[:, 0]
            values.append(2 * g2 * np.sum(spectrum**2) + 4 * np.sum(spectrum**4))
    e = gamma_method(np.array(values))
    exact = proposals_per_sweep(*pq, dim) + k * fermion_structure(*pq, dim).rank
    assert abs(e.mean - exact) < tol.FERMION_SIGMAS * e.error
    assert accepted / 3300 > 0.5


@pytest.mark.parametrize(
    ("pq", "dim", "k", "sampler", "method"),
    [((1, 3), 8, 2, None, "pseudofermion"), ((1, 3), 4, 2, None, "dense"), ((1, 3), 8, 2, "metropolis", "dense"),
     ((1, 0), 16, 2, None, "dense"), ((1, 3), 8, 0, None, "dense")],
)
def test_default_method_follows_the_side_of_d(pq, dim, k, sampler, method):
    # Pseudofermions by default for HMC at even k where they apply and d N^2 >= 256.
    r = run_chain(*pq, dim, -1.0, 1.0, sweeps=2, thermalization=0, seed=1, sampler=sampler, start="identity",
                  fermions=k, tune=False, scale=1e-3, progress=False)  # fmt: skip
    assert r.parameters.fermion_method == method


@pytest.mark.parametrize(
    ("pq", "k", "sampler", "message"),
    [
        ((1, 3), 1, "hmc", "even number of flavours"),
        ((1, 0), 2, "hmc", "without sectors"),
        ((0, 2), 2, "hmc", "without structural kernel"),
        ((1, 3), 2, "metropolis", "method of HMC"),
    ],
)
def test_pseudofermions_are_refused_where_they_do_not_sample_the_weight(pq, k, sampler, message):
    with pytest.raises(ValueError, match=message):
        run_chain(*pq, 2, -1.0, 1.0, sweeps=10, thermalization=10, sampler=sampler, fermions=k,
                  fermion_method="pseudofermion", progress=False)  # fmt: skip


def test_engine_refuses_odd_flavours_and_types_with_sectors():
    with pytest.raises(ValueError, match="even"):
        pseudofermion_sampler(3, 1)
    with pytest.raises(ValueError, match="sectors"):
        pseudofermion_sampler(2, 1).update_dirac(_mvl.DiracOperator(1, 0, 3))
