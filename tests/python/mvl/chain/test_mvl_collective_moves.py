"""Collective moves (trace modes of the H-type matrices, dilatation) in chains:
the exact distribution against canonical chains and the Schwinger-Dyson
identity, reproducibility, bad input."""

import numpy as np
import pytest

import _mvl
import mvl
import mvl_tolerances as tol
from mvl import _engine


def chain_with_condensate(p, q, dim, g2, **options):
    """A chain and the length m = |c| of the condensate at every measurement."""
    lengths = []
    result = mvl.run_chain(p, q, dim, g2, 1.0, progress=False,
                           on_operator=lambda op: lengths.append(np.linalg.norm(_engine.condensate(op))),
                           **options)  # fmt: skip
    return result, mvl.gamma_method(np.asarray(lengths))


# (p, q), N, g2: (2, 0) on either side of its jump, where the trace modes
# condense (m about 0.1 and 0.45), and (1, 3) in its ordered phase.
CASES = [((2, 0), 5, -2.2), ((2, 0), 5, -3.2), ((1, 3), 3, -3.4)]


@pytest.fixture(scope="module", params=CASES, ids=[f"{p}{q}-N{n}-g2={g}" for (p, q), n, g in CASES])
def chains(request):
    """A chain of mostly collective moves (single-entry sweeps of a scale far
    too small to mix alone, three rounds of moves after each) and a canonical
    Metropolis chain of the tuned scale."""
    (p, q), dim, g2 = request.param
    moves = chain_with_condensate(p, q, dim, g2, sweeps=20_000, thermalization=2000, measure_every=5, scale=0.05,
                                  collective_moves=3, seed=41)  # fmt: skip
    canonical = chain_with_condensate(p, q, dim, g2, sweeps=100_000, thermalization=5000, measure_every=10,
                                      tune=True, seed=42)  # fmt: skip
    return request.param, moves, canonical


def test_moves_sample_the_canonical_distribution(chains):
    _, (moves, moves_m), (canonical, canonical_m) = chains
    for name, a, b in (("<Tr D^2>", moves.estimate("trace_d2"), canonical.estimate("trace_d2")),
                       ("<m>", moves_m, canonical_m)):  # fmt: skip
        combined = np.hypot(a.error, b.error)
        assert abs(a.mean - b.mean) < tol.SD_SIGMAS * combined, (name, a, b)
        assert combined < tol.SD_MAX_REL_ERROR * abs(b.mean), (name, a, b)


def test_moves_keep_the_schwinger_dyson_identity(chains):
    ((p, q), dim, g2), (moves, _), _ = chains
    identity = mvl.gamma_method(2.0 * g2 * moves.trace_d2 + 4.0 * moves.trace_d4)
    expected = mvl.proposals_per_sweep(p, q, dim)
    assert abs(identity.mean - expected) < tol.SD_SIGMAS * identity.error, identity
    assert identity.error < tol.SD_MAX_REL_ERROR * expected


def test_chain_does_not_depend_on_how_its_sweeps_are_split_into_calls():
    options = dict(sweeps=300, thermalization=30, seed=12, collective_moves=2, sampler="hmc", trajectory_steps=4,
                   progress=False)  # fmt: skip
    whole = mvl.run_chain(1, 3, 3, -3.0, 1.0, **options)
    single = mvl.run_chain(1, 3, 3, -3.0, 1.0, chunk_seconds=0, **options)
    single.elapsed = whole.elapsed
    assert single == whole
    assert whole.parameters.collective_moves == 2
    without = mvl.run_chain(1, 3, 3, -3.0, 1.0, **{**options, "collective_moves": 0})
    assert not np.array_equal(without.trace_d2, whole.trace_d2)


def test_the_engine_counts_its_moves_and_keeps_the_sampler_call_without_them():
    # With no moves asked for, update is update_dirac bit for bit.
    first, second = _mvl.DiracOperator(2, 0, 4), _mvl.DiracOperator(2, 0, 4)
    sampler_a, sampler_b = _mvl.Metropolis(-2.5, 1.0, 0.3, 3, 9), _mvl.Metropolis(-2.5, 1.0, 0.3, 3, 9)
    for _ in range(20):
        _engine.update(sampler_a, first, 0, 0)
        sampler_b.update_dirac(second)
    np.testing.assert_array_equal(_engine.get_matrices(first), _engine.get_matrices(second))
    trace_proposed, trace_accepted, dilatations, dilated = _engine.collective_moves(sampler_a, first, 50)
    assert (trace_proposed, dilatations) == (100, 50)
    assert trace_accepted > 90 and dilated > 45  # the proposals follow the conditional densities closely


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: mvl.run_chain(2, 0, 3, -1.0, 1.0, sweeps=10, thermalization=0, collective_moves=-1),
         "must be non-negative"),
        (lambda: mvl.run_chain(2, 0, 3, 1.0, 0.0, sweeps=10, thermalization=0, collective_moves=1), "g4 > 0"),
        (lambda: _engine.update(_mvl.Metropolis(1.0, 0.0, 0.2, 1, 1), _mvl.DiracOperator(2, 0, 3), 0, 1), "g_4 > 0"),
        (lambda: _engine.collective_moves(_mvl.Metropolis(-1.0, 1.0, 0.2, 1, 1), _mvl.DiracOperator(1, 0, 1), 1),
         "degrees of freedom"),
    ],
    ids=["negative", "chain-g4", "engine-g4", "engine-dof"],
)
def test_moves_that_cannot_be_made_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()
