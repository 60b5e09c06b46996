"""Eigenvalue moves of the one-matrix types in chains, scans and tempering:
equilibrium across the transition of (1, 0), reproducibility, bad input."""

import math

import numpy as np
import pytest

import _mvl
import mvl
import mvl_tolerances as tol
from mvl import _engine
from mvl.tempering import run_tempering


def test_chain_does_not_depend_on_how_its_sweeps_are_split_into_calls():
    options = dict(sweeps=400, thermalization=40, seed=11, eigenvalue_sweeps=2, progress=False)
    whole = mvl.run_chain(1, 0, 6, -3.4, 1.0, **options)
    single = mvl.run_chain(1, 0, 6, -3.4, 1.0, chunk_seconds=0, **options)
    single.elapsed = whole.elapsed
    assert single == whole
    assert whole.parameters.eigenvalue_sweeps == 2


def test_tempering_from_both_sides_of_the_transition_agrees():
    # (1, 0), N = 8 across the transition: without the moves, runs from the
    # identity (eigenvalues of H on one side) and from random matrices keep
    # different levels of Tr D^2 below g2 = -3.3; with them, every rung agrees.
    ladder = [-3.7, -3.5, -3.3, -3.1]
    options = dict(sweeps=3000, thermalization=300, seed=21, workers=2, progress=False)
    runs = [run_tempering(1, 0, 8, ladder, 1.0, start=start, **options) for start in ("identity", "random")]
    assert runs[0].parameters.eigenvalue_sweeps == 1  # the default for one-matrix types
    for a, b in zip(runs[0].chains, runs[1].chains):
        ea, eb = a.estimate("trace_d2"), b.estimate("trace_d2")
        assert abs(ea.mean - eb.mean) < tol.SD_SIGMAS * math.hypot(ea.error, eb.error), (a.parameters.g2, ea, eb)
        assert ea.error < 0.01 * ea.mean
    assert (runs[0].round_trips > 0).all()


def test_the_reflection_makes_the_order_parameter_symmetric():
    # Beyond the transition tr H sits near +N a or -N a; <tr H> = 0 exactly.
    dirac = _mvl.DiracOperator(1, 0, 6)
    sampler = _mvl.Metropolis(-3.8, 1.0, 0.2, 1, 5)
    mean_eigenvalue = []
    for _ in range(4000):
        _engine.update(sampler, dirac, 1)
        mean_eigenvalue.append(np.trace(_engine.get_matrices(dirac)[0]).real / 6)
    e = mvl.gamma_method(mean_eigenvalue)
    assert abs(e.mean) < tol.SD_SIGMAS * e.error
    assert np.mean(np.abs(mean_eigenvalue)) > 0.5  # broken: each configuration sits on one side
    proposed, accepted, reflections = _engine.eigenvalue_sweeps(sampler, dirac, 100)
    assert proposed == 600 and accepted > 300 and 30 < reflections < 70


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: mvl.run_chain(1, 1, 3, -1.0, 1.0, sweeps=10, thermalization=0, eigenvalue_sweeps=1),
         "type with one matrix"),
        (lambda: mvl.run_chain(1, 0, 3, -1.0, 1.0, sweeps=10, thermalization=0, eigenvalue_sweeps=-1),
         "must be non-negative"),
        (lambda: mvl.scan([(1, 0, 3, -1.0, 1.0), (2, 0, 3, -1.0, 1.0)], sweeps=10, thermalization=0,
                          eigenvalue_sweeps=1), "point 1 .*type with one matrix"),
        (lambda: _engine.update(_mvl.Metropolis(-1.0, 1.0, 0.2, 1, 1), _mvl.DiracOperator(0, 2, 3), 1),
         "type with one matrix"),
    ],
    ids=["chain", "negative", "scan", "engine"],
)
def test_moves_on_a_type_without_them_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_the_blas_thread_count_is_restored_after_the_moves():
    # The moves keep the system OpenBLAS on one thread while they run.
    import ctypes
    import ctypes.util

    try:
        blas = ctypes.CDLL(ctypes.util.find_library("openblas") or "libopenblas.so.0")
    except OSError:
        pytest.skip("the system OpenBLAS is not where this test looks")
    blas.openblas_set_num_threads(2)  # where the machine allows two
    before = blas.openblas_get_num_threads()
    dirac, sampler = _mvl.DiracOperator(1, 0, 20), _mvl.Metropolis(-3.2, 1.0, 0.15, 3, 1)
    _engine.update(sampler, dirac, 1)
    _engine.eigenvalue_sweeps(sampler, dirac, 2)
    assert blas.openblas_get_num_threads() == before
