"""GslRng and Metropolis as seen from Python."""

import gc
import math

import numpy as np
import pytest

import _mvl
import tolerances as tol
from conftest import COUNTS, spectrum, traces

SAMPLER_ARGS = dict(g_2=-1.0, g_4=1.0, scale=0.4, num_steps=2, seed=31337)


def run(sampler, op, calls):
    """Rates of `calls` successive updates and the final spectrum."""
    rates = [sampler.update_dirac(op) for _ in range(calls)]
    return rates, spectrum(op)


# ----------------------------------------------------------------------- GslRng

@pytest.mark.parametrize("make", [lambda: _mvl.GslRng(7), lambda: _mvl.GslRng(seed=7),
                                  lambda: _mvl.GslRng(0), lambda: _mvl.GslRng(4294967295)],
                         ids=["positional", "keyword", "zero", "max"])
def test_gslrng_construction(make):
    rng = make()
    assert type(rng) is _mvl.GslRng
    assert [name for name in dir(rng) if not name.startswith("_")] == []


@pytest.mark.parametrize("args", [(-1,), (2**32,), (7.0,), (None,), (), (1, 2)],
                         ids=["negative", "2**32", "float", "None", "no-arg", "two-args"])
def test_gslrng_refused(args):
    with pytest.raises(TypeError):
        _mvl.GslRng(*args)


# ------------------------------------------------------------------ Metropolis

ORDERS = [("seed", "num_steps", "scale", "g_4", "g_2"), ("scale", "g_2", "seed", "g_4", "num_steps")]


@pytest.mark.parametrize("order", ORDERS, ids=["reversed", "shuffled"])
def test_keywords_in_any_order_match_positional(order):
    by_kw = _mvl.Metropolis(**{k: SAMPLER_ARGS[k] for k in order})
    by_pos = _mvl.Metropolis(*SAMPLER_ARGS.values())
    rates_kw, lam_kw = run(by_kw, _mvl.DiracOperator(1, 1, 2), 3)
    rates_pos, lam_pos = run(by_pos, _mvl.DiracOperator(1, 1, 2), 3)
    assert rates_kw == rates_pos
    np.testing.assert_array_equal(lam_kw, lam_pos)
    # the run must have done something for the comparison to mean anything
    assert 0.0 < rates_pos[0] < 1.0


@pytest.mark.parametrize("pq, dim", [((1, 0), 3), ((1, 1), 2), ((0, 2), 2), ((2, 1), 2)])
def test_equal_arguments_give_identical_runs(pq, dim):
    first = _mvl.Metropolis(-2.0, 1.0, 0.3, 1, 99)
    second = _mvl.Metropolis(-2.0, 1.0, 0.3, 1, 99)
    op1, op2 = _mvl.DiracOperator(*pq, dim), _mvl.DiracOperator(*pq, dim)
    for _ in range(4):
        assert first.update_dirac(op1) == second.update_dirac(op2)
        np.testing.assert_array_equal(spectrum(op1), spectrum(op2))
        assert traces(op1) == traces(op2)
    # and a different seed gives a different trajectory
    other = _mvl.DiracOperator(*pq, dim)
    run(_mvl.Metropolis(-2.0, 1.0, 0.3, 1, 100), other, 4)
    assert traces(other) != traces(op1)


def test_stream_continues_across_calls():
    """One call of two sweeps equals two calls of one sweep from the same seed."""
    pq, dim = (1, 1), 3
    steps = 2 * dim * dim - 1
    op_a, op_b = _mvl.DiracOperator(*pq, dim), _mvl.DiracOperator(*pq, dim)
    rate_a = _mvl.Metropolis(-1.0, 1.0, 0.4, 2, 5).update_dirac(op_a)
    split = _mvl.Metropolis(-1.0, 1.0, 0.4, 1, 5)
    rate_b1, rate_b2 = split.update_dirac(op_b), split.update_dirac(op_b)
    assert round(rate_a * 2 * steps) == round(rate_b1 * steps) + round(rate_b2 * steps)
    np.testing.assert_array_equal(spectrum(op_a), spectrum(op_b))


@pytest.mark.parametrize("kwargs", [
    dict(seed=-1), dict(seed=2**32), dict(seed=1.0), dict(num_steps=10.0), dict(num_steps=2**31),
    dict(num_steps=None), dict(g_2=None), dict(g_4="1"), dict(scale=None)],
    ids=lambda kw: "-".join(f"{k}={v!r}" for k, v in kw.items()))
def test_metropolis_refused(kwargs):
    with pytest.raises(TypeError):
        _mvl.Metropolis(**{**SAMPLER_ARGS, **kwargs})


@pytest.mark.parametrize("kwargs", [
    dict(seed=4294967295), dict(seed=0), dict(scale=1), dict(g_2=-2, g_4=1), dict(num_steps=True),
    dict(seed=np.uint32(5))],
    ids=lambda kw: "-".join(f"{k}={v!r}" for k, v in kw.items()))
def test_metropolis_accepted(kwargs):
    sampler = _mvl.Metropolis(**{**SAMPLER_ARGS, **kwargs})
    rate = sampler.update_dirac(_mvl.DiracOperator(1, 0, 2))
    assert 0.0 <= rate <= 1.0


@pytest.mark.parametrize("num_steps, check", [
    (0, math.isnan),
    (-1, lambda r: r == 0.0 and math.copysign(1.0, r) < 0.0),
    (-7, lambda r: r == 0.0 and math.copysign(1.0, r) < 0.0),
], ids=["zero-NaN", "minus1-negzero", "minus7-negzero"])
def test_no_sweeps_changes_nothing(num_steps, check):
    op = _mvl.DiracOperator(1, 1, 2)
    _mvl.Metropolis(0.0, 0.0, 0.5, 2, 4).update_dirac(op)
    lam_before, before_tr = spectrum(op), traces(op)
    rate = _mvl.Metropolis(-1.0, 1.0, 0.5, num_steps, 4).update_dirac(op)
    assert type(rate) is float and check(rate), rate
    np.testing.assert_array_equal(spectrum(op), lam_before)
    assert traces(op) == before_tr


def test_empty_sweep_gives_nan():
    # (0, 1) with N = 1: one L-type 1x1 matrix, n N^2 - nL = 0 proposals per sweep
    op = _mvl.DiracOperator(0, 1, 1)
    assert math.isnan(_mvl.Metropolis(-1.0, 1.0, 0.5, 3, 1).update_dirac(op))
    assert traces(op) == (0.0, 0.0)


@pytest.mark.parametrize("pq, dim, warm", [((1, 1), 2, False), ((1, 1), 2, True), ((2, 1), 3, True)])
def test_zero_scale_accepts_everything_and_moves_nothing(pq, dim, warm):
    op = _mvl.DiracOperator(*pq, dim)
    if warm:
        _mvl.Metropolis(0.0, 0.0, 0.6, 2, 8).update_dirac(op)
    lam_before, before_tr = spectrum(op), traces(op)
    assert _mvl.Metropolis(-1.0, 1.0, 0.0, 3, 8).update_dirac(op) == 1.0
    np.testing.assert_array_equal(spectrum(op), lam_before)
    assert traces(op) == before_tr


def test_free_walk_accepts_everything_and_moves():
    op = _mvl.DiracOperator(2, 0, 2)
    before = traces(op)
    assert _mvl.Metropolis(0.0, 0.0, 0.5, 3, 8).update_dirac(op) == 1.0
    assert traces(op) != before


@pytest.mark.parametrize("pq, dim, num_steps", [
    ((1, 0), 3, 3), ((0, 1), 2, 2), ((1, 1), 3, 3), ((0, 2), 2, 2), ((3, 0), 2, 1), ((1, 2), 2, 2),
    ((2, 2), 1, 4)])
def test_rate_is_count_over_proposals(pq, dim, num_steps):
    """The rate is accepted / (num_steps (n N^2 - nL)) with an integer count."""
    d, num_h, num_l = COUNTS[pq]
    proposals = num_steps * ((num_h + num_l) * dim * dim - num_l)
    sampler = _mvl.Metropolis(-1.0, 1.0, 0.6, num_steps, 77)
    op = _mvl.DiracOperator(*pq, dim)
    rates = [sampler.update_dirac(op) for _ in range(6)]
    for rate in rates:
        assert 0.0 <= rate <= 1.0
        count = rate * proposals
        assert count == pytest.approx(round(count), abs=tol.RATE_COUNT_ABS), (rate, proposals)
    # some rate must be strictly inside (0, 1) for the check above to bite
    assert any(0.0 < r < 1.0 for r in rates)


def test_update_changes_operator_in_place_and_action_sees_it():
    op = _mvl.DiracOperator(1, 1, 2)
    action = _mvl.Action(-1.0, 1.0)
    s_before, lam_before = action.calculate_s(op), spectrum(op)
    _mvl.Metropolis(-1.0, 1.0, 0.4, 3, 12).update_dirac(op)
    assert action.calculate_s(op) != s_before
    assert not np.array_equal(spectrum(op), lam_before)


def test_sampler_and_operator_are_independent_lifetimes():
    sampler = _mvl.Metropolis(-1.0, 1.0, 0.4, 1, 3)
    op = _mvl.DiracOperator(1, 1, 2)
    sampler.update_dirac(op)
    del op
    gc.collect()
    other = _mvl.DiracOperator(2, 0, 2)
    assert 0.0 <= sampler.update_dirac(other) <= 1.0
    kept = traces(other)
    del sampler
    gc.collect()
    assert traces(other) == kept
    assert spectrum(other).shape == (8,)


def test_one_operator_many_samplers():
    op = _mvl.DiracOperator(1, 1, 2)
    for seed in range(3):
        rate = _mvl.Metropolis(-1.0, 1.0, 0.4, 1, seed).update_dirac(op)
        assert 0.0 <= rate <= 1.0
    lam = spectrum(op)
    assert np.sum(lam**2) == pytest.approx(traces(op)[0], rel=tol.TRACE_REL)


@pytest.mark.parametrize("bad", [_mvl.Action(1.0, 1.0), _mvl.GslRng(1), 3, "D"],
                         ids=["Action", "GslRng", "int", "str"])
def test_update_refuses_non_operator(bad):
    sampler = _mvl.Metropolis(-1.0, 1.0, 0.4, 1, 3)
    with pytest.raises(TypeError):
        sampler.update_dirac(bad)
    assert 0.0 <= sampler.update_dirac(_mvl.DiracOperator(1, 0, 2)) <= 1.0


def test_update_operator_is_positional_only():
    sampler = _mvl.Metropolis(-1.0, 1.0, 0.4, 1, 3)
    op = _mvl.DiracOperator(1, 0, 2)
    with pytest.raises(TypeError):
        sampler.update_dirac(arg0=op)
    with pytest.raises(TypeError):
        sampler.update_dirac()
    assert traces(op) == (16.0, 64.0)


def test_update_none_is_runtime_error():
    with pytest.raises(RuntimeError) as info:
        _mvl.Metropolis(-1.0, 1.0, 0.4, 1, 3).update_dirac(None)
    assert type(info.value) is RuntimeError
    assert str(info.value) == ""
