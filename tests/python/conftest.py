import signal
import sys
from pathlib import Path

import pytest

import _mvl

# The tests of the package sit in folders that mirror its subpackages
# (mvl/chain, mvl/io, ...); the helpers they share sit in mvl/.
sys.path.insert(0, str(Path(__file__).with_name("mvl")))

DEFAULT_CLIFFORD_LIMIT = 16


@pytest.fixture(autouse=True)
def python_ctrl_c_handler():
    """Run every test with Python's own Ctrl-C handler, and put back what was there.

    A process started in the background (``cmd &``, nohup, batch systems)
    inherits SIGINT as ignored, and then the package rightly leaves SIGINT
    alone. The tests that press Ctrl-C rely on the handler a foreground
    interpreter has, so they must not depend on how the test run was started;
    child processes started by a test inherit the default disposition too.
    """
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def clifford_limit():
    """Give a test the limit setter and put the process-wide limit back to 16.

    The limit lives in the extension for the whole process, so a test that
    lowers or raises it must not leak the change into later tests.
    """
    yield _mvl.set_max_clifford_mode
    _mvl.set_max_clifford_mode(DEFAULT_CLIFFORD_LIMIT)


def gamma_dimension(p, q):
    return 2 ** ((p + q) // 2)


def spectrum(op):
    """Eigenvalues of an operator as a flat float array."""
    return op.get_eigenvalues()[:, 0]


def traces(op):
    """(Tr D^2, Tr D^4) of an operator, from the closed trace formulas."""
    return _mvl.Action(1, 0).calculate_s(op), _mvl.Action(0, 1).calculate_s(op)


# (d, nH, nL) per signature: gamma dimension and the numbers of H-type and
# L-type Clifford products, counted by hand from the odd products of gammas.
COUNTS = {
    (1, 0): (1, 1, 0), (0, 1): (1, 0, 1),
    (2, 0): (2, 2, 0), (1, 1): (2, 1, 1), (0, 2): (2, 0, 2),
    (3, 0): (2, 3, 1), (2, 1): (2, 3, 1), (1, 2): (2, 1, 3), (0, 3): (2, 1, 3),
    (4, 0): (4, 4, 4), (3, 1): (4, 6, 2), (2, 2): (4, 4, 4), (1, 3): (4, 2, 6), (0, 4): (4, 4, 4),
    (5, 0): (4, 6, 10), (3, 2): (4, 10, 6), (1, 4): (4, 6, 10), (0, 5): (4, 10, 6),
}
