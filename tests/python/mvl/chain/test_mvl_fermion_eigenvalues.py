"""Fermionic chains of types (1, 0) and (0, 1) against an eigenvalue Monte
Carlo of their weight, written apart from the library (eigenvalue_gas.py)."""

import eigenvalue_gas as gas
import numpy as np
import pytest

import _mvl

import mvl_tolerances as tol
from mvl import _engine, gamma_method, proposals_per_sweep, run_chain
from mvl.fermions import fermion_structure

# (type, N, k, g2, sector, sampler, chain sweeps, reference walkers and
# sweeps), g4 = 1. HMC (the default with fermions) moves (1, 0) between the
# sectors of a fixed number of negative eigenvalues of M, at odd and even k,
# by eigenvalue reflections and draws across the zeros of det D, and the
# reference reflects eigenvalues too (which mixes at these N and k). FermionMetropolis at even k keeps the sector it
# starts in (its single-entry steps rarely cross a double zero of det D):
# started from the identity (no negative eigenvalue) its visits to sector 0
# are compared with the reference restricted to that sector. (0, 1) has no
# sectors: its det' D = prod_(i != j) (l_i - l_j) never changes sign.
CASES = [
    ((1, 0), 6, 1, -0.5, None, "hmc", 3000, (100, 1500)),
    ((1, 0), 6, 2, -0.5, 0, "metropolis", 1500, (100, 1000)),
    ((1, 0), 8, 2, -0.5, None, "hmc", 3000, (100, 1000)),
    ((1, 0), 10, 1, -0.5, None, "hmc", 1000, (64, 600)),
    ((0, 1), 6, 2, -0.5, None, "hmc", 1500, (100, 1000)),
    ((0, 1), 8, 1, 0.0, None, "hmc", 600, (100, 1000)),
    ((0, 1), 10, 2, -0.5, None, "hmc", 600, (64, 800)),
]


def negative_eigenvalues_of_m(dirac):
    return int(np.count_nonzero(np.linalg.eigvalsh(_engine.get_matrices(dirac)[0]) < 0.0))


@pytest.mark.parametrize(("pq", "dim", "k", "g2", "sector", "sampler", "sweeps", "reference_size"), CASES)
def test_fermionic_chain_matches_the_eigenvalue_monte_carlo(pq, dim, k, g2, sector, sampler, sweeps, reference_size):
    g4 = 1.0
    walkers, reference_sweeps = reference_size
    t2, t4, _, _ = gas.sample(pq, dim, g2, g4, k, walkers=walkers, thermalization=300, sweeps=reference_sweeps,
                              width=0.3, seed=9, sector=sector)  # fmt: skip
    # The reference obeys the scaling identity on its own: N - [(0, 1)] eigenvalues,
    # N (N - 1) powers of the Vandermonde factor and k rank(D) of the determinant.
    identity, identity_error = gas.walker_mean(2 * g2 * t2 + 4 * g4 * t4)
    exact = proposals_per_sweep(*pq, dim) + k * fermion_structure(*pq, dim).rank
    assert abs(identity - exact) < tol.FERMION_SIGMAS * identity_error
    reference, reference_error = gas.walker_mean(t2)

    sectors = []
    r = run_chain(*pq, dim, g2, g4, sweeps=sweeps, thermalization=300, measure_every=2, scale=0.3, seed=3,
                  start="random" if sector is None else "identity", fermions=k, sampler=sampler, progress=False,
                  on_operator=lambda d: sectors.append(negative_eigenvalues_of_m(d)))  # fmt: skip
    values = r.trace_d2
    if sector is not None:
        kept = np.array(sectors) == sector
        assert kept.mean() > 0.9  # the sector the chain was started in holds it
        values = values[kept]
    direct = gamma_method(values)
    assert abs(direct.mean - reference) < tol.FERMION_SIGMAS * np.hypot(direct.error, reference_error)
    if pq == (1, 0) and sector is None:
        assert len(set(sectors)) >= 3  # the chain crossed the zeros of det D


# (k, g2) at N = 3, g4 = 1, with the exact probability of the unbalanced
# sector min(n_-, N - n_-) = 1 by quadrature: 0.866, 0.148 and 0.0023.
QUADRATURE_CASES = [(1, -1.0), (2, -1.0), (4, 0.0)]


def draws_chain(dim, k, g2, sweeps, seed):
    """Tr D^2 and min(n_-, N - n_-) after each sweep of eigenvalue draws alone."""
    dirac = _mvl.DiracOperator(1, 0, dim)
    _engine.randomize(dirac, seed)
    trace_d2, unbalanced = [], []
    for sweep in range(sweeps):
        _engine.fermion_eigenvalue_draws(dirac, g2, 1.0, k, seed * 100_000 + sweep, 1)  # a generator per sweep
        lam = np.linalg.eigvalsh(_engine.get_matrices(dirac)[0])
        trace_d2.append(((lam[:, None] + lam[None, :]) ** 2).sum())
        unbalanced.append(min(np.count_nonzero(lam < 0.0), dim - np.count_nonzero(lam < 0.0)))
    return np.array(trace_d2[300:]), np.array(unbalanced[300:], dtype=float)


def hmc_chain_with_sectors(dim, k, g2, sweeps, seed):
    unbalanced = []

    def record(dirac):
        negative = negative_eigenvalues_of_m(dirac)
        unbalanced.append(min(negative, dim - negative))

    r = run_chain(1, 0, dim, g2, 1.0, sweeps=sweeps, thermalization=300, seed=seed, sampler="hmc", start="random",
                  fermions=k, progress=False, on_operator=record)  # fmt: skip
    return r.trace_d2, np.array(unbalanced, dtype=float)  # the sign-quenched Tr D^2: the weight is |det D|^k


@pytest.mark.filterwarnings("ignore::mvl.fermions.SignProblemWarning")  # <sgn> ~ 0 at k = 1 is expected
@pytest.mark.parametrize("sampler", [draws_chain, hmc_chain_with_sectors], ids=["draws", "hmc"])
@pytest.mark.parametrize(("k", "g2"), QUADRATURE_CASES)
def test_type_10_sector_weights_match_quadrature(sampler, k, g2):
    # The weights of the sectors, which the scaling identity (true in each
    # sector) does not see, against the eigenvalue integral done exactly at
    # N = 3: the draws of single eigenvalues from their conditional density
    # alone, and HMC with reflections and draws.
    dim = 3
    exact_d2, _, exact_sectors = gas.quadrature(dim, g2, 1.0, k, points=100, reach=3.0)
    trace_d2, unbalanced = sampler(dim, k, g2, 20_000, 5)
    for values, exact in ((trace_d2, exact_d2), (unbalanced, exact_sectors[1])):
        e = gamma_method(values)
        assert abs(e.mean - exact) < tol.FERMION_SIGMAS * e.error
