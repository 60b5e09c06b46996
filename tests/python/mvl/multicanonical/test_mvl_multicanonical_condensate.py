"""Multicanonical runs record the condensate; files and checkpoints of format 1 still load."""

import shutil
from pathlib import Path
from types import SimpleNamespace

import h5py
import numpy as np
import pytest

from mvl.io.state import read_state
from mvl.multicanonical import (load_multicanonical, range_chains, run_multicanonical, save_multicanonical, walk,
                                walkers)
from ctrl_c import ctrl_c_at_call
from mvl_tolerances import MUCA_CONDENSATE_ABS

# These runs are far too short to tunnel; they are about what is recorded and kept.
pytestmark = pytest.mark.filterwarnings("ignore::mvl.TunnellingWarning")

# Written by the code before the condensate was recorded (format1/make_format1.py, with this RUN).
FORMAT1 = Path(__file__).parent / "format1"
RUN = dict(p=2, q=0, dim=4, g2_range=(-3.2, -2.4), g4=1.0, sweeps=60, thermalization=10, measure_every=2, seed=3,
           walkers=2, bins=12, iteration_sweeps=30, max_iterations=4, range_sweeps=40, progress=False)  # fmt: skip
# The number of H-type products of each type: the Hermitian products of an
# odd number of gamma matrices (gamma_i^2 = +1 for the p of them, -1 for the q).
H_TYPE = {(2, 0): 2, (1, 1): 1, (0, 1): 0, (1, 3): 2}


def same(a, b):
    b.elapsed = a.elapsed
    return a == b


@pytest.fixture(scope="module")
def fresh():
    """RUN by the present code, straight through."""
    return run_multicanonical(**RUN)


@pytest.mark.parametrize("p, q", list(H_TYPE))
def test_the_condensate_is_the_trace_mode_of_each_h_type_matrix_at_every_measurement(tmp_path, p, q):
    # The run's last measurement is of the operators its final checkpoint keeps.
    dim, path = 3, tmp_path / "muca.state"
    result = run_multicanonical(**{**RUN, "p": p, "q": q, "dim": dim, "g2_range": (-3.0, -2.0)}, checkpoint=path)
    assert result.trace_modes.shape == (RUN["walkers"], RUN["sweeps"] // RUN["measure_every"], H_TYPE[p, q])
    assert result.trace_modes.dtype == np.float64
    matrices = read_state(path)["operators"]  # (walkers, products, N, N)
    traces = np.einsum("wkii->wk", matrices[:, : H_TYPE[p, q]]).real / dim
    np.testing.assert_allclose(result.trace_modes[:, -1], traces, rtol=0, atol=MUCA_CONDENSATE_ABS)
    if H_TYPE[p, q]:
        assert np.all(np.ptp(result.trace_modes, axis=1) > 0)  # it moves with the walk


def test_the_condensate_round_trips_through_the_file_and_a_newer_format_is_refused(fresh, tmp_path):
    path = save_multicanonical(fresh, tmp_path / "muca.h5")
    loaded = load_multicanonical(path)
    assert same(fresh, loaded) and loaded.trace_modes.shape == (2, 30, 2)
    with h5py.File(path, "r+") as f:
        f.attrs["format_version"] = 3
    with pytest.raises(ValueError, match="format version 3"):
        load_multicanonical(path)


def test_a_format1_file_loads_without_the_condensate(fresh):
    old = load_multicanonical(FORMAT1 / "run.h5")
    assert old.trace_modes is None
    old.trace_modes = fresh.trace_modes
    assert same(fresh, old)  # all the rest as the present code runs it


@pytest.mark.parametrize("stage, records", [("recursion", True), ("production", False)])
def test_a_format1_checkpoint_resumes_with_the_condensate_only_if_nothing_was_measured(fresh, tmp_path, stage, records):
    path = tmp_path / "muca.state"
    shutil.copy(FORMAT1 / f"{stage}.state", path)
    resumed = run_multicanonical(**RUN, checkpoint=path, resume=True)
    assert (resumed.trace_modes is not None) == records
    if not records:
        resumed.trace_modes = fresh.trace_modes
    assert same(fresh, resumed)


def test_ctrl_c_in_the_middle_of_a_leg_then_resume_gives_the_uninterrupted_run(tmp_path, monkeypatch):
    # With one window the walkers run legs of sweeps between the ranks' meetings, each at most
    # four times the one before (1, 4, 16, 64, ... sweeps) and lasting at most LEG_SECONDS: a
    # Ctrl-C in the 25th sweep stops the run at the end of its leg: sweep 25 to 85.
    monkeypatch.setattr(walkers, "LEG_SECONDS", 1.0)
    longer = {**RUN, "sweeps": 600}
    path = tmp_path / "muca.state"
    with ctrl_c_at_call(walk.Walk, "_production_sweep", 25):
        stopped = run_multicanonical(**longer, checkpoint=path)
    assert stopped.interrupted and 7 <= stopped.measurements <= 38
    assert stopped.trace_modes.shape == (2, stopped.measurements, 2)
    assert same(run_multicanonical(**longer), run_multicanonical(**longer, checkpoint=path, resume=True))


def test_the_range_chains_start_as_the_walkers_do(monkeypatch):
    starts, real_chain = [], range_chains.run_chain

    def spy(*args, **kwargs):
        starts.append(kwargs["start"])
        return real_chain(*args, **kwargs)

    monkeypatch.setattr(range_chains, "run_chain", spy)
    for start in ("identity", "random"):
        run_multicanonical(**{**RUN, "sweeps": 0, "thermalization": 0, "max_iterations": 1}, start=start)
    assert starts == ["identity", "identity", "random", "random"]


def test_ctrl_c_in_the_range_chains_stops_before_the_recursion(tmp_path, monkeypatch):
    def interrupted(*args, **kwargs):
        return SimpleNamespace(interrupted=True)

    monkeypatch.setattr(range_chains, "run_chain", interrupted)
    stopped = run_multicanonical(**RUN, checkpoint=tmp_path / "muca.state")
    assert stopped.interrupted and stopped.iteration_flatness.size == 0 and stopped.trace_modes.shape == (2, 0, 2)
    assert not (tmp_path / "muca.state").exists()  # nothing to continue from: a resume starts afresh
