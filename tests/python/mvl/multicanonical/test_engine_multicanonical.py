"""The multicanonical sampler of mvl._engine: its weight against an independent
evaluation, the ensembles it samples against exact identities, with and
without eigenvalue moves, exact continuation from its state, thread-count
independence of update_replicas, and refused tables.

The scaling identity: M -> (1 + e) M in Z = int exp(-W(Tr D^2) - g_4 Tr D^4) dM
over K = n N^2 - n_L coordinates gives <2 W'(Tr D^2) Tr D^2 + 4 g_4 Tr D^4> = K,
the Schwinger-Dyson identity with g_2 replaced by the local slope of W.
"""

import math

import numpy as np
import pytest

import _mvl
import mvl
import mvl_tolerances as tol
from mvl import _engine
from mvl.io.state import operator_state, restore_operator

TRACE_D2 = _mvl.Action(1.0, 0.0)
TRACE_D4 = _mvl.Action(0.0, 1.0)


def nodes_of(table):
    t_low, t_high, weights, _, _ = table
    return np.linspace(t_low, t_high, len(weights))


def linear_table(g_2, t_low, t_high, intervals):
    """W = g_2 T at the nodes and beyond them: the canonical weight."""
    return t_low, t_high, g_2 * np.linspace(t_low, t_high, intervals + 1), g_2, g_2


def zigzag_table(mean_slope, swing, t_low, spacing, intervals=12):
    """Slopes mean_slope -+ swing by turns over the table, mean_slope beyond."""
    slopes = mean_slope + swing * np.where(np.arange(intervals) % 2 == 0, -1.0, 1.0)
    weights = np.concatenate([[0.0], np.cumsum(slopes * spacing)])
    return t_low, t_low + spacing * intervals, weights, mean_slope, mean_slope


def slope_of_table(table, t):
    """W'(t) from the table alone: the slope of the piece [node_k, node_k+1) that holds t."""
    t_low, t_high, weights, below, above = table
    inner = np.diff(weights) / np.diff(nodes_of(table))
    piece = np.clip(np.searchsorted(nodes_of(table), t, side="right") - 1, 0, len(inner) - 1)
    return np.where(t < t_low, below, np.where(t >= t_high, above, inner[piece]))


def chain(sampler, dirac, measurements, eigenvalue_sweeps=0):
    """Tr D^2 and Tr D^4 after each of `measurements` calls, after a tenth as many unmeasured."""
    for _ in range(measurements // 10):
        _engine.update(sampler, dirac, eigenvalue_sweeps)
    traces = np.empty((2, measurements))
    for k in range(measurements):
        _engine.update(sampler, dirac, eigenvalue_sweeps)
        traces[:, k] = TRACE_D2.calculate_s(dirac), TRACE_D4.calculate_s(dirac)
    return traces


def test_weight_is_the_table_interpolated_and_continued_linearly():
    table = zigzag_table(-1.0, 1.5, 4.0, 0.7)
    t_low, t_high, weights, below, above = table
    sampler = _engine.Multicanonical(*table, 1.0, 0.3, 1, 1)
    t = np.linspace(-3.0, 20.0, 4000).reshape(40, 100)
    expected = np.interp(t, nodes_of(table), weights)
    expected = np.where(t < t_low, weights[0] + below * (t - t_low), expected)
    expected = np.where(t > t_high, weights[-1] + above * (t - t_high), expected)
    values = sampler.weight(t)
    assert values.shape == t.shape
    # Absolute, relative to the size of the terms of either interpolation (<= 20 here).
    np.testing.assert_allclose(values, expected, rtol=0, atol=20 * tol.EXACT_REL)
    np.testing.assert_array_equal(sampler.weight(nodes_of(table)[[0, -1]]), weights[[0, -1]])
    read_t_low, read_t_high, read_weights, read_below, read_above = sampler.weight_table
    assert (read_t_low, read_t_high, read_below, read_above) == (t_low, t_high, below, above)
    np.testing.assert_array_equal(read_weights, weights)


# (p, q), N, K = n N^2 - n_L, g_2, proposal scale, seed
GAUSSIAN_CASES = [((1, 1), 3, 17, 0.5, 0.6, 101), ((0, 1), 4, 15, 0.25, 0.8, 102)]


@pytest.mark.parametrize(("pq", "dim", "k", "g_2", "scale", "seed"), GAUSSIAN_CASES, ids=["11-N3", "01-N4"])
def test_linear_weight_gives_the_gaussian_moments(pq, dim, k, g_2, scale, seed):
    # g_4 = 0, W = g_2 T: a Gaussian in K coordinates, <Tr D^2> = K / (2 g_2)
    # and var(Tr D^2) = K / (2 g_2^2). The nodes are not dyadic, so the chain
    # goes through the interpolation rather than repeating Metropolis.
    mean, variance = k / (2 * g_2), k / (2 * g_2**2)
    sampler = _engine.Multicanonical(*linear_table(g_2, 0.31 * mean, 2.17 * mean, 23), 0.0, scale, 2, seed)
    trace_d2 = chain(sampler, _mvl.DiracOperator(*pq, dim), 20_000)[0]
    first = mvl.gamma_method(trace_d2)
    assert abs(first.mean - mean) < tol.GAUSSIAN_MOMENT_SIGMAS * first.error
    assert first.error < tol.SD_MAX_REL_ERROR * mean
    second = mvl.gamma_method((trace_d2 - trace_d2.mean()) ** 2)
    assert abs(second.mean - variance) < tol.GAUSSIAN_MOMENT_SIGMAS * second.error
    assert second.error < 2 * tol.SD_MAX_REL_ERROR * variance


# (p, q), N, K, table, seed: the linear weight is the canonical ensemble at
# g_2 = -1; the zigzag weight has slopes -2.5 and +0.5 across the bulk of Tr D^2.
SCALING_CASES = [
    ((2, 0), 3, 18, linear_table(-1.0, 3.3, 17.9, 9), 201),
    ((1, 1), 3, 17, zigzag_table(-1.0, 1.5, 4.0, 1.0), 202),
]


@pytest.mark.parametrize(("pq", "dim", "k", "table", "seed"), SCALING_CASES, ids=["20-linear", "11-zigzag"])
def test_scaling_identity(pq, dim, k, table, seed):
    g_4 = 1.0
    sampler = _engine.Multicanonical(*table, g_4, 0.4, 2, seed)
    trace_d2, trace_d4 = chain(sampler, _mvl.DiracOperator(*pq, dim), 20_000)
    virial = mvl.gamma_method(2 * slope_of_table(table, trace_d2) * trace_d2 + 4 * g_4 * trace_d4)
    assert abs(virial.mean - k) < tol.SD_SIGMAS * virial.error, (virial, k)
    assert virial.error < tol.SD_MAX_REL_ERROR * k
    # The chain went over most of the table.
    assert trace_d2.min() < nodes_of(table)[2] and trace_d2.max() > nodes_of(table)[-3]


def test_eigenvalue_moves_with_a_linear_weight_sample_the_canonical_ensemble():
    # (1, 0), N = 5 near its transition: chains of Metropolis sweeps each
    # followed by a sweep of eigenvalue moves, with the canonical action and
    # with W = g_2 T on nodes that are not dyadic, agree on <Tr D^2>.
    g_2, g_4, dim = -3.4, 1.0, 5
    canonical = _mvl.Metropolis(g_2, g_4, 0.3, 1, 301)
    multicanonical = _engine.Multicanonical(*linear_table(g_2, 10.3, 60.7, 17), g_4, 0.3, 1, 302)
    estimates = [
        mvl.gamma_method(chain(sampler, _mvl.DiracOperator(1, 0, dim), 20_000, eigenvalue_sweeps=1)[0])
        for sampler in (canonical, multicanonical)
    ]
    error = math.hypot(estimates[0].error, estimates[1].error)
    assert abs(estimates[0].mean - estimates[1].mean) < tol.SD_SIGMAS * error, estimates
    assert error < tol.SD_MAX_REL_ERROR * estimates[0].mean


@pytest.mark.parametrize(
    ("pq", "eigenvalue_sweeps", "scale", "trajectory_steps"),
    [((1, 3), 0, 0.2, 0), ((1, 0), 2, 0.2, 0), ((1, 3), 0, 0.02, 6)],
    ids=["13", "10-moves", "13-trajectories"],
)
def test_state_continues_the_chain_exactly(pq, eigenvalue_sweeps, scale, trajectory_steps):
    table = zigzag_table(-2.0, 1.0, 5.0, 2.0)
    dirac = _mvl.DiracOperator(*pq, 3)
    sampler = _engine.Multicanonical(*table, 1.0, scale, 3, 401, trajectory_steps, 0.5)
    for _ in range(5):
        _engine.update(sampler, dirac, eigenvalue_sweeps)
    settings, generator = _engine.get_settings(sampler), _engine.get_generator_state(sampler)
    weight_table, matrices = sampler.weight_table, _engine.get_matrices(dirac)
    assert math.isnan(settings[0]) and settings[1:] == (1.0, scale, 3)

    copy = _engine.Multicanonical(*linear_table(-1.0, 0.0, 1.0, 1), 0.5, 0.1, 1, 402, trajectory_steps, 0.5)
    copy.set_weight(*weight_table)
    _engine.set_settings(copy, *settings)
    _engine.set_generator_state(copy, generator)
    twin = _mvl.DiracOperator(*pq, 3)
    _engine.set_matrices(twin, matrices)
    for _ in range(4):
        assert _engine.update(sampler, dirac, eigenvalue_sweeps) == _engine.update(copy, twin, eigenvalue_sweeps)
    np.testing.assert_array_equal(_engine.get_matrices(twin), _engine.get_matrices(dirac))
    assert not np.array_equal(_engine.get_matrices(dirac), matrices)


def outside_edits(dirac, call, table):
    """What a user or a run may do to a (1, 3), N = 3 walker's operator between calls."""
    if call == 1:
        matrices = _engine.get_matrices(dirac)
        matrices[0, 0, 1] += 0.125j
        matrices[0, 1, 0] = np.conj(matrices[0, 0, 1])
        _engine.set_matrices(dirac, matrices)
    elif call == 3:
        _engine.randomize(dirac, 77)
    elif call == 5:
        restore_operator(dirac, operator_state(_mvl.DiracOperator(1, 3, 3)))  # a checkpoint of the start
    elif call == 7:
        _engine.update(_engine.Multicanonical(*table, 1.0, 0.2, 1, 9), dirac)


@pytest.mark.parametrize(
    ("trajectory_steps", "integrator", "random_lengths"),
    [(0, "leapfrog", False), (4, "omelyan", True)],
    ids=["sweeps", "omelyan-random-lengths"],
)
def test_kept_products_follow_the_rebuilt_ones_through_outside_edits(trajectory_steps, integrator, random_lengths):
    table = zigzag_table(-2.0, 1.0, 5.0, 2.0)
    scale = 0.02 if trajectory_steps else 0.2
    options = {"integrator": integrator, "random_lengths": random_lengths}
    kept = _engine.Multicanonical(*table, 1.0, scale, 2, 404, trajectory_steps, 0.5, keep_products=True, **options)
    rebuilt = _engine.Multicanonical(*table, 1.0, scale, 2, 404, trajectory_steps, 0.5, **options)
    assert kept.keep_products and not rebuilt.keep_products
    assert (kept.integrator, kept.random_lengths) == (integrator, random_lengths)
    dirac, twin = _mvl.DiracOperator(1, 3, 3), _mvl.DiracOperator(1, 3, 3)
    for call in range(9):
        outside_edits(dirac, call, table)
        outside_edits(twin, call, table)
        assert _engine.update(kept, dirac) == _engine.update(rebuilt, twin)
        np.testing.assert_array_equal(_engine.get_matrices(dirac), _engine.get_matrices(twin))


def test_unknown_integrator_is_refused():
    with pytest.raises(ValueError, match="integrator"):
        _engine.Multicanonical(*linear_table(-1.0, 0.0, 1.0, 1), 0.5, 0.1, 1, 405, 3, integrator="verlet")


def test_pseudofermion_walkers_keep_their_method_count_their_solves_and_refuse_what_they_cannot_sample():
    table = zigzag_table(-2.0, 1.0, 5.0, 2.0)
    options = {"fermions": 2, "fermion_method": "pseudofermion", "force_tolerance": 1e-6, "action_tolerance": 1e-12}
    sampler = _engine.Multicanonical(*table, 1.0, 0.01, 3, 406, 4, 0.5, **options)
    dense = _engine.Multicanonical(*table, 1.0, 0.01, 3, 406, 4, 0.5, fermions=2)
    assert (sampler.fermion_method, sampler.force_tolerance, sampler.action_tolerance) == ("pseudofermion", 1e-6, 1e-12)
    assert dense.fermion_method == "dense"
    for walker in (sampler, dense):
        _engine.update(walker, _mvl.DiracOperator(1, 3, 2))
    # One force solve per gradient: at each trajectory's start and after each of its 4 leapfrog steps.
    assert (sampler.force_solves, sampler.action_solves) == (3 * 5, 3)
    assert sampler.force_iterations > sampler.force_solves and sampler.action_iterations > sampler.action_solves
    assert (dense.force_solves, dense.action_solves) == (0, 0)
    with pytest.raises(ValueError, match="fermion_method"):
        _engine.Multicanonical(*table, 1.0, 0.01, 3, 406, 4, fermions=2, fermion_method="lu")
    with pytest.raises(ValueError, match="even number"):
        _engine.Multicanonical(*table, 1.0, 0.01, 3, 406, 4, **{**options, "fermions": 1})
    with pytest.raises(ValueError, match="sectors"):
        _engine.update(_engine.Multicanonical(*table, 1.0, 0.01, 3, 406, 4, **options), _mvl.DiracOperator(1, 0, 3))


def test_set_settings_ignores_g2():
    sampler = _engine.Multicanonical(*linear_table(-1.0, 0.0, 1.0, 1), 0.5, 0.1, 1, 403)
    _engine.set_settings(sampler, 7.0, 2.0, 0.25, 4)
    g_2, *rest = _engine.get_settings(sampler)
    assert math.isnan(g_2) and rest == [2.0, 0.25, 4]


@pytest.mark.parametrize(("pq", "eigenvalue_sweeps"), [((2, 0), 0), ((1, 0), 1)], ids=["20", "10-moves"])
def test_replicas_do_not_depend_on_the_thread_count(pq, eigenvalue_sweeps):
    def run(threads):
        samplers = [_engine.Multicanonical(*zigzag_table(-2.0 + 0.3 * r, 1.0, 4.0, 2.0), 1.0, 0.3, 3, 500 + r)
                    for r in range(3)] + [_mvl.Metropolis(-2.0, 1.0, 0.3, 3, 503)]
        operators = [_mvl.DiracOperator(*pq, 4) for _ in samplers]
        results = [_engine.update_replicas(samplers, operators, threads, eigenvalue_sweeps) for _ in range(3)]
        return results, [_engine.get_matrices(op) for op in operators]

    (one_thread, matrices_one), (two_threads, matrices_two) = run(1), run(2)
    np.testing.assert_array_equal(np.array(one_thread), np.array(two_threads))  # NaN skewness equal to NaN
    for a, b in zip(matrices_one, matrices_two):
        np.testing.assert_array_equal(a, b)


BAD_TABLES = {
    "empty range": (2.0, 2.0, [0.0, 1.0], 0.0, 0.0),
    "reversed range": (3.0, 2.0, [0.0, 1.0], 0.0, 0.0),
    "infinite end": (0.0, math.inf, [0.0, 1.0], 0.0, 0.0),
    "one weight": (0.0, 1.0, [0.0], 0.0, 0.0),
    "NaN weight": (0.0, 1.0, [0.0, math.nan, 1.0], 0.0, 0.0),
    "infinite slope": (0.0, 1.0, [0.0, 1.0], -math.inf, 0.0),
    "two-dimensional weights": (0.0, 1.0, [[0.0, 1.0], [2.0, 3.0]], 0.0, 0.0),
}


@pytest.mark.parametrize("table", BAD_TABLES.values(), ids=BAD_TABLES.keys())
def test_bad_tables_are_refused(table):
    with pytest.raises(ValueError):
        _engine.Multicanonical(*table, 1.0, 0.2, 1, 1)
    sampler = _engine.Multicanonical(*linear_table(-1.0, 0.0, 1.0, 2), 1.0, 0.2, 1, 1)
    with pytest.raises(ValueError):
        sampler.set_weight(*table)
    np.testing.assert_array_equal(sampler.weight_table[2], [-0.0, -0.5, -1.0])


def test_eigenvalue_moves_refuse_a_weight_they_cannot_bound():
    # g_4 = 0 and a falling piece: the moves could not bound their proposals.
    sampler = _engine.Multicanonical(0.0, 2.0, [0.0, -1.0, 1.0], 1.0, 1.0, 0.0, 0.2, 1, 7)
    dirac = _mvl.DiracOperator(1, 0, 3)
    before = _engine.get_matrices(dirac)
    with pytest.raises(ValueError, match="g_4 > 0 or a weight rising everywhere"):
        _engine.update(sampler, dirac, 1)
    with pytest.raises(ValueError, match="g_4 > 0 or a weight rising everywhere"):
        _engine.update_replicas([sampler], [dirac], 1, 1)
    np.testing.assert_array_equal(_engine.get_matrices(dirac), before)
