"""DiracOperator, IDiracOperator and Action as seen from Python."""

import gc
import math

import numpy as np
import pytest

import _mvl
import tolerances as tol
from conftest import COUNTS, spectrum, traces

NEGATIVE = "Clifford signature (p, q) cannot contain negative values."
BAD_DIM = "Matrix dimension 'dim' must be strictly positive."

# Every signature with 1 <= p + q <= 5 that the tests below walk through,
# with the dimension N used for it (kept small where n = 2^(p+q-1) is large).
SIGNATURES = [
    ((1, 0), 3), ((0, 1), 3), ((2, 0), 3), ((1, 1), 3), ((0, 2), 3),
    ((3, 0), 2), ((2, 1), 2), ((1, 2), 2), ((0, 3), 2),
    ((4, 0), 2), ((3, 1), 2), ((2, 2), 2), ((1, 3), 2), ((0, 4), 2),
    ((3, 2), 2), ((1, 4), 1), ((5, 0), 1),
]


def randomised(p, q, dim, seed=2024, sweeps=3):
    """An operator moved away from its fresh identity matrices.

    With both couplings zero every proposal is accepted, so the matrices
    random-walk and all H- and L-type terms of D become non-trivial.
    """
    op = _mvl.DiracOperator(p, q, dim)
    rate = _mvl.Metropolis(0.0, 0.0, 0.7, sweeps, seed).update_dirac(op)
    assert rate == 1.0
    return op


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("kwargs", [
    dict(p=1, q=1, dim=3), dict(dim=3, q=1, p=1), dict(q=1, dim=3, p=1)])
def test_construction_by_keyword(kwargs):
    op = _mvl.DiracOperator(**kwargs)
    ref = _mvl.DiracOperator(1, 1, 3)
    assert op.get_type() == (1, 1)
    assert type(op.get_type()) is tuple
    assert all(type(v) is int for v in op.get_type())
    assert op.get_matrix_dimension() == 3
    np.testing.assert_array_equal(op.get_eigenvalues(), ref.get_eigenvalues())


def test_positional_then_keyword():
    assert _mvl.DiracOperator(2, dim=2, q=1).get_type() == (2, 1)


@pytest.mark.parametrize("p, q, dim", [(3, 0, 1), (0, 2, 5), (2, 1, 4)])
def test_type_and_dimension_roundtrip(p, q, dim):
    op = _mvl.DiracOperator(p, q, dim)
    assert op.get_type() == (p, q)
    assert op.get_matrix_dimension() == dim


@pytest.mark.parametrize("args", [
    (1.0, 0, 2), (1, 0.0, 2), (1, 0, 2.0), (np.float64(1.0), 0, 2), (None, 0, 2),
    ("1", 0, 2), (1, 0), (1, 0, 2, 3), (2**31, 0, 2), (1, 0, -(2**31) - 1)],
    ids=["p-float", "q-float", "dim-float", "p-np.float64", "p-None", "p-str",
         "two-args", "four-args", "p-2**31", "dim-below-int32"])
def test_construction_type_errors(args):
    with pytest.raises(TypeError):
        _mvl.DiracOperator(*args)


def test_construction_accepts_numpy_and_bool_ints():
    op = _mvl.DiracOperator(np.int32(1), True, np.int64(2))
    assert op.get_type() == (1, 1)
    assert op.get_matrix_dimension() == 2


def test_construction_rejects_unknown_keyword():
    with pytest.raises(TypeError):
        _mvl.DiracOperator(p=1, q=0, N=2)


@pytest.mark.parametrize("p, q, dim", [
    (1, 0, 0), (1, 0, -3), (-1, 0, 0), (0, -2, -1), (-1, 100, 0), (100, 100, 0)])
def test_bad_dim_wins(p, q, dim):
    with pytest.raises(ValueError) as info:
        _mvl.DiracOperator(p, q, dim)
    assert str(info.value) == BAD_DIM


@pytest.mark.parametrize("p, q", [(-1, 0), (0, -1), (-1, 100), (-(2**31), 0)])
def test_negative_signature(p, q):
    with pytest.raises(ValueError) as info:
        _mvl.DiracOperator(p, q, 2)
    assert str(info.value) == NEGATIVE


def test_interface_class():
    with pytest.raises(TypeError) as info:
        _mvl.IDiracOperator()
    assert str(info.value) == "_mvl.IDiracOperator: No constructor defined!"
    op = _mvl.DiracOperator(1, 0, 1)
    assert isinstance(op, _mvl.IDiracOperator)
    assert not isinstance(_mvl.Action(1, 1), _mvl.IDiracOperator)


# ------------------------------------------------------------------- spectrum

def _fresh_spectrum(p, q, dim):
    """Closed-form spectrum of a fresh operator (every M_k = I)."""
    n2 = dim * dim
    root8 = 2.0 * math.sqrt(2.0)
    return {
        (1, 0): [2.0] * n2,
        (0, 1): [0.0] * n2,
        (0, 2): [0.0] * (2 * n2),
        (1, 1): [-2.0] * n2 + [2.0] * n2,
        (2, 0): [-root8] * n2 + [root8] * n2,
    }[(p, q)]


@pytest.mark.parametrize("p, q", [(1, 0), (0, 1), (0, 2), (1, 1), (2, 0)])
@pytest.mark.parametrize("dim", [1, 2, 3])
def test_fresh_spectrum(p, q, dim):
    values = _mvl.DiracOperator(p, q, dim).get_eigenvalues()
    expected = np.array(_fresh_spectrum(p, q, dim))
    assert values.shape == (expected.size, 1)
    np.testing.assert_allclose(values[:, 0], expected, rtol=0, atol=tol.EIGENVALUE_ABS)


def test_fresh_spectrum_exact_for_type_1_0():
    # D = 2 I exactly: no rounding is involved anywhere.
    values = _mvl.DiracOperator(1, 0, 2).get_eigenvalues()
    assert values.shape == (4, 1)
    assert values.tolist() == [[2.0]] * 4


@pytest.mark.parametrize("pq, dim", SIGNATURES, ids=[f"{p}{q}-N{n}" for (p, q), n in SIGNATURES])
def test_traces_match_spectrum(pq, dim):
    """Tr D^2 and Tr D^4 from the closed formulas equal the power sums of the
    eigenvalues of the explicitly built D, for fresh and for updated operators."""
    d, num_h, _ = COUNTS[pq]
    fresh = _mvl.DiracOperator(*pq, dim)
    updated = randomised(*pq, dim)
    for op in (fresh, updated):
        lam = spectrum(op)
        assert lam.size == d * dim * dim
        assert np.all(np.diff(lam) >= 0.0)
        t2, t4 = traces(op)
        # abs=0: the zero traces of fresh L-only operators must come out exactly 0
        assert t2 == pytest.approx(np.sum(lam**2), rel=tol.TRACE_REL, abs=0.0)
        assert t4 == pytest.approx(np.sum(lam**4), rel=tol.TRACE_REL, abs=0.0)
    # a fresh operator is D = 2 sum_H Gamma_k (x) I with Gamma_k^2 = I and
    # Tr(Gamma_a Gamma_b) = 0 for a != b, so Tr D^2 = 4 d N^2 nH
    assert traces(fresh)[0] == 4 * d * dim * dim * num_h
    # after the update every signature, L-only ones included, has a non-zero D
    assert traces(updated)[0] > 0.0


def test_array_contract():
    op = randomised(1, 3, 2)
    arr = op.get_eigenvalues()
    n = 4 * 2 * 2
    assert type(arr) is np.ndarray
    assert arr.dtype == np.float64
    assert arr.shape == (n, 1)
    assert arr.strides == (8, 8 * n)
    assert arr.flags.writeable
    assert arr.flags.f_contiguous and arr.flags.c_contiguous
    # the array views storage owned by a capsule, not a NumPy-owned copy
    assert not arr.flags.owndata
    assert type(arr.base).__name__ == "PyCapsule"
    assert np.all(np.diff(arr[:, 0]) >= 0.0)
    assert len(np.unique(arr)) > 2


def test_array_outlives_operator():
    op = randomised(2, 1, 3)
    arr = op.get_eigenvalues()
    kept = arr.copy()
    view = arr[::2]
    del op
    gc.collect()
    # churn the allocator so freed storage would be reused
    junk = [randomised(2, 1, 3, seed=s).get_eigenvalues() for s in range(5)]
    np.testing.assert_array_equal(arr, kept)
    del arr
    gc.collect()
    np.testing.assert_array_equal(view, kept[::2])
    assert len(junk) == 5


def test_arrays_are_independent():
    op = randomised(1, 1, 3)
    s_before = _mvl.Action(1.0, 1.0).calculate_s(op)
    first = op.get_eigenvalues()
    second = op.get_eigenvalues()
    assert first is not second
    assert not np.shares_memory(first, second)
    np.testing.assert_array_equal(first, second)
    kept = second.copy()
    first[:] = 123.0
    np.testing.assert_array_equal(second, kept)
    np.testing.assert_array_equal(op.get_eigenvalues(), kept)
    assert _mvl.Action(1.0, 1.0).calculate_s(op) == s_before


def test_array_detached_from_later_updates():
    op = _mvl.DiracOperator(1, 1, 2)
    old = op.get_eigenvalues()
    kept = old.copy()
    _mvl.Metropolis(0.0, 0.0, 0.5, 2, 9).update_dirac(op)
    assert not np.array_equal(op.get_eigenvalues(), kept)
    np.testing.assert_array_equal(old, kept)


# --------------------------------------------------------------------- action

@pytest.mark.parametrize("args, kwargs, expected", [
    ((2, 3), {}, (2.0, 3.0)),
    ((), dict(g_4=3, g_2=2), (2.0, 3.0)),
    ((2,), dict(g_4=-0.5), (2.0, -0.5)),
    ((True, np.float32(0.25)), {}, (1.0, 0.25)),
])
def test_action_couplings(args, kwargs, expected):
    action = _mvl.Action(*args, **kwargs)
    g2, g4 = action.get_g2(), action.get_g4()
    assert type(g2) is float and type(g4) is float
    assert (g2, g4) == expected


@pytest.mark.parametrize("args", [(None, 1.0), ("2", 1.0), (1.0,), (1.0, 2.0, 3.0), (2**1100, 1.0)],
                         ids=["None", "str", "one-arg", "three-args", "huge-int"])
def test_action_type_errors(args):
    with pytest.raises(TypeError):
        _mvl.Action(*args)


def test_set_params():
    action = _mvl.Action(2.0, 3.0)
    op = _mvl.DiracOperator(1, 0, 2)
    assert action.calculate_s(op) == pytest.approx(16 * 2.0 + 64 * 3.0, rel=tol.ACTION_REL)
    assert action.set_params(0.5, -1.0) is None
    assert (action.get_g2(), action.get_g4()) == (0.5, -1.0)
    assert action.calculate_s(op) == pytest.approx(16 * 0.5 - 64.0, rel=tol.ACTION_REL)
    action.set_params(1, np.float32(0.25))
    assert (action.get_g2(), action.get_g4()) == (1.0, 0.25)


@pytest.mark.parametrize("call", [
    lambda a: a.set_params(arg0=0.5, arg1=-1.0),
    lambda a: a.set_params(g_2=0.5, g_4=-1.0),
    lambda a: a.set_params(0.5),
    lambda a: a.set_params(0.5, None),
], ids=["arg-keywords", "name-keywords", "one-arg", "None"])
def test_set_params_refused(call):
    action = _mvl.Action(2.0, 3.0)
    with pytest.raises(TypeError):
        call(action)
    assert (action.get_g2(), action.get_g4()) == (2.0, 3.0)


# fresh operators: (p, q) -> (Tr D^2, Tr D^4) per N^2, from D = 2 sum_H Gamma_k
FRESH_TRACES = {(1, 0): (4, 16), (1, 1): (8, 32), (2, 0): (16, 128), (0, 1): (0, 0), (0, 2): (0, 0)}


@pytest.mark.parametrize("pq", list(FRESH_TRACES))
@pytest.mark.parametrize("dim", [1, 2, 5])
@pytest.mark.parametrize("g2, g4", [(2, 3), (-1.5, 0.25), (0.0, 1.0), (1.0, 0.0)])
def test_action_of_fresh_operator(pq, dim, g2, g4):
    c2, c4 = FRESH_TRACES[pq]
    expected = dim * dim * (c2 * g2 + c4 * g4)
    s = _mvl.Action(g2, g4).calculate_s(_mvl.DiracOperator(*pq, dim))
    assert type(s) is float
    assert s == pytest.approx(expected, rel=tol.ACTION_REL, abs=0.0)


def test_action_is_linear_in_couplings():
    op = randomised(2, 2, 2)
    t2, t4 = traces(op)
    assert _mvl.Action(-2.5, 0.75).calculate_s(op) == (t2 * -2.5) + (t4 * 0.75)
    assert _mvl.Action(1.0, 0.0).calculate_s(op) == t2
    # repeated evaluation reads, never changes, the operator
    assert traces(op) == (t2, t4)


def test_calculate_s_accepts_python_subclass():
    class Derived(_mvl.DiracOperator):
        pass

    op = Derived(1, 0, 3)
    assert _mvl.Action(1.0, 1.0).calculate_s(op) == pytest.approx(36 + 144, rel=tol.ACTION_REL)


@pytest.mark.parametrize("bad", [_mvl.Action(1.0, 1.0), _mvl.GslRng(1), 3, "D"],
                         ids=["Action", "GslRng", "int", "str"])
def test_calculate_s_refuses_non_operator(bad):
    action = _mvl.Action(1.0, 2.0)
    with pytest.raises(TypeError):
        action.calculate_s(bad)
    # the action is still usable after the failed call
    assert action.calculate_s(_mvl.DiracOperator(1, 0, 1)) == pytest.approx(36.0, rel=tol.ACTION_REL)


def test_calculate_s_operator_is_positional_only():
    with pytest.raises(TypeError):
        _mvl.Action(1.0, 2.0).calculate_s(arg0=_mvl.DiracOperator(1, 0, 1))


def test_calculate_s_none_is_runtime_error():
    with pytest.raises(RuntimeError) as info:
        _mvl.Action(1.0, 2.0).calculate_s(None)
    assert type(info.value) is RuntimeError
    assert str(info.value) == ""
