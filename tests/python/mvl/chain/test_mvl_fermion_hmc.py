"""Hybrid Monte Carlo with k flavours of complex fermions: which types have
sectors of the number of negative eigenvalues of D, the exact scaling
identity, agreement with FermionMetropolis chains, and the mixing of the
sectors against an eigenvalue Monte Carlo and FermionMetropolis chains."""

import numpy as np
import pytest

import _mvl
import mvl_tolerances as tol
from mvl import _engine, gamma_method, proposals_per_sweep, run_chain
from mvl.fermions import fermion_structure

import eigenvalue_gas as gas

TYPES_UP_TO_5 = [(p, s - p) for s in range(1, 6) for p in range(s + 1)]


@pytest.mark.parametrize(("p", "q"), TYPES_UP_TO_5)
def test_types_without_sectors_have_a_symmetric_spectrum(p, q):
    # Without sectors the spectrum of D is symmetric about 0 at every
    # configuration; with them, random configurations show asymmetric
    # spectra and more than one number of negative eigenvalues.
    dirac = _mvl.DiracOperator(p, q, 3)
    asymmetry, negatives = [], set()
    for seed in range(6):
        _engine.randomize(dirac, 40 + seed)
        spectrum = np.sort(_engine.eigenvalues(dirac)[:, 0])
        asymmetry.append(np.abs(spectrum + spectrum[::-1]).max() / np.abs(spectrum).max())
        negatives.add(int(np.count_nonzero(spectrum < -1e-9 * np.abs(spectrum).max())))
    if _engine.has_fermion_sectors(p, q):
        assert min(asymmetry) > 1e-3 and len(negatives) > 1
    else:
        assert max(asymmetry) < 1e-12 and len(negatives) == 1


def test_no_flavours_is_hybrid_monte_carlo_bit_for_bit():
    plain = _engine.HybridMonteCarlo(-0.7, 1.0, 0.05, 8, 5, 17, 0.5)
    fermionic = _engine.FermionHybridMonteCarlo(-0.7, 1.0, 0.05, 8, 5, 17, 0.5, 0, 4, 0.1)
    a, b = _mvl.DiracOperator(1, 2, 3), _mvl.DiracOperator(1, 2, 3)
    _engine.randomize(a, 3)
    _engine.randomize(b, 3)
    for _ in range(3):
        assert plain.update_dirac(a) == fermionic.update_dirac(b)
    assert all(np.array_equal(x, y) for x, y in zip(_engine.get_matrices(a), _engine.get_matrices(b)))


# (type, N, k, g2, fermion_method): both paths of the dense force (D^{-1},
# and D^+ for the kernel types (0, 1) and (0, 2)), each kind of zero-crossing
# move ((1, 0), (2, 1), (0, 3)), types without sectors, and pseudofermions on
# three types without kernel and sectors.
HMC_SCALING_CASES = [
    ((1, 0), 3, 2, -1.0, "dense"),
    ((0, 1), 3, 2, -1.0, "dense"),
    ((0, 2), 2, 1, 0.5, "dense"),
    ((2, 1), 2, 1, 0.5, "dense"),
    ((0, 3), 2, 2, 0.5, "dense"),
    ((1, 3), 2, 2, 0.5, "dense"),
    ((1, 3), 2, 2, 0.5, "pseudofermion"),
    ((1, 1), 3, 4, -1.0, "pseudofermion"),
    ((2, 0), 3, 2, -1.0, "pseudofermion"),
]


def hmc_chain(pq, dim, k, g2, sweeps, seed, **options):
    return run_chain(*pq, dim, g2, 1.0, sweeps=sweeps, thermalization=300, measure_every=2, seed=seed,
                     sampler="hmc", start="random", fermions=k, progress=False, **options)  # fmt: skip


@pytest.mark.parametrize(("pq", "dim", "k", "g2", "method"), HMC_SCALING_CASES)
def test_hmc_chain_satisfies_the_fermionic_scaling_identity(pq, dim, k, g2, method):
    # <2 g2 Tr D^2 + 4 g4 Tr D^4> = n N^2 - n_L + k rank(D), g4 = 1.
    r = hmc_chain(pq, dim, k, g2, 6000, 31, fermion_method=method)
    e = gamma_method(2 * g2 * r.trace_d2 + 4 * r.trace_d4)
    exact = proposals_per_sweep(*pq, dim) + k * fermion_structure(*pq, dim).rank
    assert abs(e.mean - exact) < tol.FERMION_SIGMAS * e.error
    assert abs(e.mean - proposals_per_sweep(*pq, dim)) > tol.FERMION_SIGMAS * e.error


@pytest.mark.parametrize(
    ("pq", "dim", "k", "g2"), [((1, 0), 4, 2, 0.5), ((2, 1), 2, 2, 0.5), ((0, 3), 2, 2, -0.5), ((1, 1), 2, 2, -0.5)]
)
def test_hmc_chain_agrees_with_the_fermion_metropolis_chain(pq, dim, k, g2):
    hmc = hmc_chain(pq, dim, k, g2, 8000, 7).estimate("trace_d2")
    metropolis = run_chain(*pq, dim, g2, 1.0, sweeps=8000, thermalization=300, measure_every=2, seed=8, scale=0.4,
                           start="random", fermions=k, progress=False).estimate("trace_d2")  # fmt: skip
    assert abs(hmc.mean - metropolis.mean) < tol.FERMION_SIGMAS * np.hypot(hmc.error, metropolis.error)


def imbalance_of_m(dirac):
    """|n_- - N / 2|, n_- the number of negative eigenvalues of M (type (1, 0))."""
    values = np.linalg.eigvalsh(_engine.get_matrices(dirac)[0])
    return abs(np.count_nonzero(values < 0.0) - values.size / 2)


def imbalance_of_d(dirac):
    """|n_- - side / 2|, n_- the number of negative eigenvalues of D."""
    values = _engine.eigenvalues(dirac)[:, 0]
    return abs(np.count_nonzero(values < 0.0) - values.size / 2)


def test_sectors_of_type_10_mix_as_in_an_eigenvalue_monte_carlo():
    # N = 4, k = 2, g2 = -1: the eigenvalues of M gather on one side, and the
    # sectors between (n_- = 1, 2, 3) are rare. HMC alone keeps n_-; with the
    # reflections it takes every value, and |n_- - N/2| has the average of
    # walkers on the eigenvalues whose reflections jump across the zeros of
    # det D (FermionMetropolis gives 1.85(13) here: its single-entry steps
    # rarely cross).
    dim, g2, g4, k = 4, -1.0, 1.0, 2
    *_, negatives = gas.sample((1, 0), dim, g2, g4, k, walkers=100, thermalization=300, sweeps=1000, width=0.3,
                               seed=4)  # fmt: skip
    per_walker = np.abs(negatives - dim / 2).mean(0)
    reference, reference_error = per_walker.mean(), per_walker.std(ddof=1) / np.sqrt(per_walker.size)
    imbalance = []
    hmc_chain((1, 0), dim, k, g2, 10_000, 9, on_operator=lambda d: imbalance.append(imbalance_of_m(d)))
    direct = gamma_method(np.array(imbalance))
    assert set(imbalance) == {0.0, 1.0, 2.0}
    assert abs(direct.mean - reference) < tol.FERMION_SIGMAS * np.hypot(direct.error, reference_error)


def test_sectors_of_type_21_mix_as_in_the_fermion_metropolis_chain():
    # (2, 1), N = 2, k = 2: the FermionMetropolis sweeps after some
    # trajectories and D -> -D change the number of negative eigenvalues of D.
    pq, dim, k, g2 = (2, 1), 2, 2, -0.5
    by_hmc, by_metropolis = [], []
    hmc_chain(pq, dim, k, g2, 10_000, 9, on_operator=lambda d: by_hmc.append(imbalance_of_d(d)))
    run_chain(*pq, dim, g2, 1.0, sweeps=10_000, thermalization=300, measure_every=2, seed=8, scale=0.4,
              start="random", fermions=k, on_operator=lambda d: by_metropolis.append(imbalance_of_d(d)),
              progress=False)  # fmt: skip
    direct, reference = gamma_method(np.array(by_hmc)), gamma_method(np.array(by_metropolis))
    assert len(set(by_hmc)) >= 2
    assert abs(direct.mean - reference.mean) < tol.FERMION_SIGMAS * np.hypot(direct.error, reference.error)
