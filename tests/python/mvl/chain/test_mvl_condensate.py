"""The condensate of the H-type matrices: what chains record, and its estimates
against the Gaussian ensemble, where every moment is known in closed form."""

import h5py
import numpy as np
import pytest

import mvl
import mvl_tolerances as tol
from mvl import _engine
from mvl.analysis import binder_cumulant
from mvl_helpers import gaussian_condensate


@pytest.mark.parametrize(("p", "q", "dim"), [(1, 0, 3), (2, 0, 3), (1, 3, 2), (0, 1, 3)])
def test_recorded_trace_modes_are_those_of_the_matrices(tmp_path, p, q, dim):
    seen = []

    def record(dirac):
        matrices = _engine.get_matrices(dirac)
        seen.append(np.trace(matrices, axis1=1, axis2=2).real[: mvl.results.condensate.h_type_count(p, q)] / dim)

    r = mvl.run_chain(p, q, dim, -1.0, 1.0, sweeps=40, thermalization=10, measure_every=4, seed=3, progress=False,
                      on_operator=record, output=tmp_path / "chain.h5")  # fmt: skip
    assert r.trace_modes.shape == (10, len(seen[0]))
    np.testing.assert_allclose(r.trace_modes, np.array(seen).reshape(r.trace_modes.shape), rtol=tol.EXACT_REL,
                               atol=tol.EXACT_REL)  # fmt: skip
    assert mvl.load(tmp_path / "chain.h5") == r  # streamed, with the trace modes
    mvl.save(r, tmp_path / "saved.h5")
    assert mvl.load(tmp_path / "saved.h5") == r
    if r.has_condensate:
        np.testing.assert_array_equal(r.series("condensate"), np.linalg.norm(r.trace_modes, axis=1))
    else:  # no H-type matrices: nothing to estimate, and the summary leaves it out
        with pytest.raises(ValueError, match=rf"type \({p}, {q}\) has no H-type matrices"):
            r.estimate("condensate")
        assert "condensate" not in r.names()


@pytest.mark.parametrize(("p", "q"), [(1, 1), (2, 0)])
def test_chain_estimates_follow_the_gaussian_ensemble(p, q):
    dim, g2 = 3, 0.8
    r = mvl.run_chain(p, q, dim, g2, 0.0, sweeps=30_000, thermalization=500, measure_every=3, tune=True, seed=11,
                      progress=False)  # fmt: skip
    mean, chi = gaussian_condensate(p, q, dim, g2)
    for name, exact in (("condensate", mean), ("condensate_susceptibility", chi), ("binder_cumulant", 0.0)):
        e = r.estimate(name)
        assert abs(e.mean - exact) < tol.SD_SIGMAS * e.error, name
    assert r.estimate("condensate").error < 0.05 * mean  # the check has power


@pytest.mark.parametrize("components", [1, 2, 3])
def test_binder_cumulant_is_zero_for_a_gaussian_vector_and_two_over_n_plus_two_for_a_fixed_length(components):
    rng = np.random.default_rng(components)
    gaussian = np.linalg.norm(rng.normal(size=(40_000, components)), axis=1)
    e = binder_cumulant(gaussian, components)
    assert abs(e.mean) < tol.SD_SIGMAS * e.error and e.error < 0.02
    fixed = np.full(1000, 0.7) * (1 + 1e-12 * rng.normal(size=1000))
    assert binder_cumulant(fixed, components).mean == pytest.approx(2 / (components + 2), rel=tol.EXACT_REL)
    with pytest.raises(ValueError, match="at least one component"):
        binder_cumulant(gaussian, 0)


@pytest.mark.filterwarnings("ignore::mvl.ShortChainWarning")
def test_a_file_from_before_the_condensate_loads_without_it(tmp_path):
    r = mvl.run_chain(2, 0, 2, -1.0, 1.0, sweeps=20, thermalization=0, seed=1, progress=False)
    mvl.save(r, tmp_path / "old.h5")
    with h5py.File(tmp_path / "old.h5", "a") as f:
        del f["series"]["trace_modes"]
    old = mvl.load(tmp_path / "old.h5")
    assert old.trace_modes is None and old.estimate("trace_d2") == r.estimate("trace_d2")
    with pytest.raises(ValueError, match="recorded before the condensate"):
        old.estimate("binder_cumulant")
