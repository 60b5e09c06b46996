"""Module frame: attributes, the Clifford-mode limit, registration, docstrings."""

import numpy as np
import pytest

import _mvl
from conftest import DEFAULT_CLIFFORD_LIMIT

TOO_LARGE = ("Clifford algebra mode (p+q) is too large. Max supported is {} "
             "to prevent excessive memory allocation.")
NEGATIVE = "Clifford signature (p, q) cannot contain negative values."


def test_module_attributes():
    assert _mvl.__doc__ == "Python bindings for the Mirevane Library (MVL)."
    assert type(_mvl.__version__) is str
    assert _mvl.__version__ == "0.2.0"


def test_limit_defaults_to_16():
    value = _mvl.get_max_clifford_mode()
    assert type(value) is int
    assert value == DEFAULT_CLIFFORD_LIMIT


@pytest.mark.parametrize("value", [0, -5, 1, 3, 2**31 - 1, -(2**31)])
def test_limit_stores_any_int(clifford_limit, value):
    clifford_limit(value)
    assert _mvl.get_max_clifford_mode() == value


@pytest.mark.parametrize("value, stored", [(True, 1), (False, 0), (np.int64(5), 5)])
def test_limit_accepts_int_like(clifford_limit, value, stored):
    clifford_limit(value)
    result = _mvl.get_max_clifford_mode()
    assert type(result) is int and result == stored


def test_limit_by_keyword(clifford_limit):
    _mvl.set_max_clifford_mode(max_mode=7)
    assert _mvl.get_max_clifford_mode() == 7


@pytest.mark.parametrize(
    "bad", [2.0, np.float64(3.0), None, "x", 2**31, -(2**31) - 1, [3]],
    ids=["float", "np.float64", "None", "str", "2**31", "-2**31-1", "list"])
def test_limit_refuses_non_int_and_keeps_value(clifford_limit, bad):
    clifford_limit(7)
    with pytest.raises(TypeError):
        _mvl.set_max_clifford_mode(bad)
    assert _mvl.get_max_clifford_mode() == 7


@pytest.mark.parametrize("call", [
    lambda: _mvl.set_max_clifford_mode(),
    lambda: _mvl.set_max_clifford_mode(3, 4),
    lambda: _mvl.set_max_clifford_mode(mode=3),
    lambda: _mvl.get_max_clifford_mode(3),
], ids=["no-arg", "two-args", "wrong-keyword", "get-with-arg"])
def test_limit_functions_arity(clifford_limit, call):
    clifford_limit(7)
    with pytest.raises(TypeError):
        call()
    assert _mvl.get_max_clifford_mode() == 7


# (limit, accepted signatures, rejected signatures): a sum equal to the limit
# is accepted, one above it is rejected with a message naming the limit.
LIMIT_CASES = [
    (1, [(1, 0), (0, 1)], [(1, 1), (2, 0), (0, 2)]),
    (2, [(1, 1), (2, 0), (0, 2)], [(2, 1), (0, 3)]),
    (3, [(2, 1), (0, 3)], [(2, 2), (4, 0)]),
    (0, [], [(1, 0), (0, 1), (1, 1)]),
    (-1, [], [(1, 0), (0, 1)]),
    (-5, [], [(1, 0)]),
]


@pytest.mark.parametrize("limit, accepted, rejected", LIMIT_CASES)
def test_limit_governs_construction(clifford_limit, limit, accepted, rejected):
    clifford_limit(limit)
    for p, q in accepted:
        assert _mvl.DiracOperator(p, q, 2).get_type() == (p, q)
    for p, q in rejected:
        with pytest.raises(ValueError) as info:
            _mvl.DiracOperator(p, q, 2)
        assert str(info.value) == TOO_LARGE.format(limit)


@pytest.mark.parametrize("p, q", [(16, 1), (0, 17), (9, 8), (2**31 - 1, 2**31 - 1), (2**31 - 1, 1)])
def test_default_limit_rejects_above_16(p, q):
    # Sums beyond the 32-bit range must not wrap around into acceptance.
    with pytest.raises(ValueError) as info:
        _mvl.DiracOperator(p, q, 1)
    assert str(info.value) == TOO_LARGE.format(16)


def test_raised_limit_admits_larger_signature(clifford_limit):
    clifford_limit(2)
    with pytest.raises(ValueError, match="Max supported is 2 "):
        _mvl.DiracOperator(3, 2, 1)
    clifford_limit(5)
    op = _mvl.DiracOperator(3, 2, 1)
    assert op.get_type() == (3, 2)
    # d = 4 for p + q = 5, so the spectrum has 4 * 1^2 entries
    assert op.get_eigenvalues().shape == (4, 1)


def test_limit_change_leaves_existing_objects_alone(clifford_limit):
    op = _mvl.DiracOperator(1, 1, 2)
    before = op.get_eigenvalues().copy()
    clifford_limit(0)
    assert op.get_type() == (1, 1)
    np.testing.assert_array_equal(op.get_eigenvalues(), before)
    rate = _mvl.Metropolis(-1.0, 1.0, 0.3, 1, 3).update_dirac(op)
    assert 0.0 <= rate <= 1.0
    assert op.get_eigenvalues().shape == (8, 1)


def test_negative_check_precedes_limit(clifford_limit):
    clifford_limit(0)
    for p, q in [(-1, 0), (0, -1), (-1, 100)]:
        with pytest.raises(ValueError) as info:
            _mvl.DiracOperator(p, q, 2)
        assert str(info.value) == NEGATIVE


def test_registration_order():
    public = [name for name in vars(_mvl) if not name.startswith("__")]
    assert public == ["set_max_clifford_mode", "get_max_clifford_mode", "IDiracOperator",
                      "DiracOperator", "Action", "GslRng", "Metropolis"]


@pytest.mark.parametrize("name, methods", [
    ("IDiracOperator", []),
    ("DiracOperator", ["__init__", "get_type", "get_matrix_dimension", "get_eigenvalues"]),
    ("Action", ["__init__", "get_g2", "get_g4", "set_params", "calculate_s"]),
    ("GslRng", ["__init__"]),
    ("Metropolis", ["__init__", "update_dirac"]),
])
def test_class_shape(name, methods):
    cls = getattr(_mvl, name)
    assert cls.__module__ == "_mvl"
    assert cls.__qualname__ == name
    assert cls.__doc__ is None
    own = [k for k in vars(cls) if k == "__init__" or not k.startswith("_")]
    if name == "IDiracOperator":
        own = [k for k in own if k != "__init__"]
    assert own == methods


def test_class_bases():
    assert _mvl.DiracOperator.__bases__ == (_mvl.IDiracOperator,)
    for name in ("IDiracOperator", "Action", "GslRng", "Metropolis"):
        cls = getattr(_mvl, name)
        assert all(base.__module__ != "_mvl" for base in cls.__mro__[1:]), name


DOCS = [
    (_mvl.set_max_clifford_mode,
     ["set_max_clifford_mode(max_mode: int) -> None", "",
      "Set the maximum allowed Clifford algebra mode (p+q) to prevent excessive memory allocation."]),
    (_mvl.get_max_clifford_mode,
     ["get_max_clifford_mode() -> int", "",
      "Get the maximum allowed Clifford algebra mode (p+q)."]),
    (_mvl.DiracOperator.__init__,
     ["__init__(self: _mvl.DiracOperator, p: int, q: int, dim: int) -> None"]),
    (_mvl.DiracOperator.get_type,
     ["get_type(self: _mvl.DiracOperator) -> tuple[int, int]"]),
    (_mvl.DiracOperator.get_matrix_dimension,
     ["get_matrix_dimension(self: _mvl.DiracOperator) -> int"]),
    (_mvl.DiracOperator.get_eigenvalues,
     ["get_eigenvalues(self: _mvl.DiracOperator) -> Numpy.ndarray[numpy.float64]", "",
      "Return the eigenvalue spectrum of the Dirac operator."]),
    (_mvl.Action.__init__,
     ["__init__(self: _mvl.Action, g_2: float, g_4: float) -> None"]),
    (_mvl.Action.get_g2, ["get_g2(self: _mvl.Action) -> float"]),
    (_mvl.Action.get_g4, ["get_g4(self: _mvl.Action) -> float"]),
    (_mvl.Action.set_params,
     ["set_params(self: _mvl.Action, arg0: float, arg1: float) -> None"]),
    (_mvl.Action.calculate_s,
     ["calculate_s(self: _mvl.Action, arg0: _mvl.IDiracOperator) -> float"]),
    (_mvl.GslRng.__init__, ["__init__(self: _mvl.GslRng, seed: int) -> None"]),
    (_mvl.Metropolis.__init__,
     ["__init__(self: _mvl.Metropolis, g_2: float, g_4: float, scale: float, "
      "num_steps: int, seed: int) -> None"]),
    (_mvl.Metropolis.update_dirac,
     ["update_dirac(self: _mvl.Metropolis, arg0: _mvl.IDiracOperator) -> float"]),
]


@pytest.mark.parametrize("func, lines", DOCS, ids=[lines[0].split(" -> ")[0] for _, lines in DOCS])
def test_generated_docstrings(func, lines):
    assert func.__doc__.splitlines() == lines
