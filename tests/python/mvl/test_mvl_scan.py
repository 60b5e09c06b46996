"""Scans: the same chains on every executor, in input order, failures kept apart.

Each chain of a scan must be the one run_chain gives for the point's
parameters and its seed, SeedSequence(root).spawn(n)[i] reduced to 32 bits;
that independent computation is the reference for every executor. Chains
are compared exactly: they are deterministic, so any difference is a fault.
(The MPI run of the same check is tests/python/mvl/mpi_scan_check.py, run
under mpirun by scripts/test.sh.)
"""

import concurrent.futures as cf
import dataclasses
import math
import os
import subprocess
import sys
from pathlib import Path

import h5py
import numpy as np
import pytest

import mvl
from mvl import cli
from mvl.scan import default_executor
from ctrl_c import ctrl_c_at_measurement

CHAIN = dict(sweeps=40, thermalization=20, measure_every=2, tune=True, tune_interval=10)
# Mixed forms and settings: a tuple, a mapping with its own sweeps and spectra,
# a ScanPoint with its own untuned scale, and four types.
POINTS = [
    (1, 0, 3, -2.5, 1.0),
    {"p": 0, "q": 1, "dim": 4, "g2": -1.0, "g4": 1.0, "sweeps": 60, "spectra": True},
    mvl.ScanPoint(1, 1, 2, 0.5, 1.0, tune=False, scale=0.3),
    (2, 0, 3, -3.0, 0.5),
]
ROOT_SEED = 2**70 + 12345  # wider than 64 bits: SeedSequence takes any size


def derived_seed(root, i):
    """The i-th child of SeedSequence(root), as a spawn key, reduced to 32 bits."""
    return int(np.random.SeedSequence(root, spawn_key=(i,)).generate_state(1, np.uint32)[0])


def reference(point, root=ROOT_SEED, i=0):
    """The chain of one point, by run_chain directly."""
    pt = _point(point)
    settings = {**CHAIN, **{k: v for k, v in dataclasses.asdict(pt).items()
                            if k not in ("p", "q", "dim", "g2", "g4") and v is not None}}  # fmt: skip
    return mvl.run_chain(pt.p, pt.q, pt.dim, pt.g2, pt.g4, seed=derived_seed(root, i), progress=False, **settings)


def _point(point):
    if isinstance(point, mvl.ScanPoint):
        return point
    if isinstance(point, dict):
        return mvl.ScanPoint(**point)
    return mvl.ScanPoint(*point)


def same_chain(a, b):
    """Equal in every field but the wall time."""
    return a == dataclasses.replace(b, elapsed=a.elapsed)


@pytest.fixture(scope="module")
def references():
    return [reference(pt, i=i) for i, pt in enumerate(POINTS)]


def _dask_executor():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None)
    client = distributed.Client(cluster)
    return client.get_executor(), lambda: (client.close(), cluster.close())


EXECUTORS = {
    "serial": lambda: (mvl.InProcessExecutor(), lambda: None),
    "default process pool": lambda: (None, lambda: None),
    "process pool of 2": lambda: ((pool := default_executor(2)), pool.shutdown),
    "thread pool": lambda: ((pool := cf.ThreadPoolExecutor(3)), pool.shutdown),
    "dask": _dask_executor,
}


@pytest.mark.parametrize("name", EXECUTORS)
def test_every_executor_gives_the_reference_chains_in_input_order(name, references):
    executor, close = EXECUTORS[name]()
    try:
        outcome = mvl.scan(POINTS, executor=executor, seed=ROOT_SEED, progress=False, **CHAIN)
    finally:
        close()
    assert outcome.ok and outcome.failures == []
    assert outcome.root_seed == ROOT_SEED
    assert outcome.seeds == [derived_seed(ROOT_SEED, i) for i in range(len(POINTS))]
    assert len(set(outcome.seeds)) == len(POINTS)
    for point, result, expected in zip(POINTS, outcome.results, references):
        assert same_chain(result, expected)
        pt = _point(point)
        assert (result.parameters.p, result.parameters.q, result.parameters.dim) == (pt.p, pt.q, pt.dim)
    # The per-point settings took effect.
    assert outcome.results[1].measurements == 30 and outcome.results[1].spectra is not None
    assert not outcome.results[2].parameters.tune and outcome.results[2].scale_used == 0.3
    assert outcome.results[0].measurements == 20 and outcome.results[0].spectra is None


class Reversing(cf.Executor):
    """Finishes the points, in this thread, in the reverse of the order they were submitted."""

    def __init__(self):
        self.calls = []

    def submit(self, fn, /, *args, **kwargs):
        future = cf.Future()
        self.calls.append((future, fn, args))
        if len(self.calls) == len(POINTS):
            for pending, f, a in reversed(self.calls):
                pending.set_result(f(*a))
        return future


def test_finishing_order_does_not_matter(references):
    outcome = mvl.scan(POINTS, executor=Reversing(), seed=ROOT_SEED, progress=False, **CHAIN)
    assert all(same_chain(r, e) for r, e in zip(outcome.results, references))


@pytest.mark.parametrize(
    ("bad", "error", "message"),
    [
        (mvl.ScanPoint(1, 0, 0, 1.0, 1.0), "ValueError", "strictly positive"),  # refused by the extension
        (mvl.ScanPoint(1, 0, 3, math.nan, 1.0), "ValueError", "couplings must be finite"),
        (mvl.ScanPoint(1, 0, 3, 1.0, 1.0, sweeps=41), "ValueError", "multiple of measure_every"),
    ],
)
@pytest.mark.parametrize("executor", ["serial", "process pool of 2"])
def test_a_failing_point_is_reported_and_the_others_are_kept(bad, error, message, executor, references):
    points = [POINTS[0], bad, POINTS[2]]
    pool, close = EXECUTORS[executor]()
    try:
        with pytest.warns(mvl.PointFailedWarning, match=r"point 1 \(type \(1, 0\)"):
            outcome = mvl.scan(points, executor=pool, seed=ROOT_SEED, progress=False, **CHAIN)
    finally:
        close()
    assert not outcome.ok and outcome.results[1] is None
    (failure,) = outcome.failures
    assert (failure.index, failure.seed, failure.error) == (1, outcome.seeds[1], error)
    assert repr(failure.point) == repr(bad)  # by repr: a NaN coupling is not equal to itself
    assert message in failure.message and "Traceback" in failure.traceback
    assert same_chain(outcome.results[0], references[0])
    assert same_chain(outcome.results[2], reference(POINTS[2], i=2))
    assert outcome.completed() == [outcome.results[0], outcome.results[2]]


def test_a_worker_process_that_dies_is_reported_as_a_failure():
    pool = default_executor(1)
    with pytest.warns(mvl.PointFailedWarning, match="BrokenProcessPool"):
        outcome = mvl.scan([POINTS[0]], executor=_Crashing(pool), seed=1, progress=False, **CHAIN)
    pool.shutdown()
    assert outcome.results == [None] and outcome.failures[0].error == "BrokenProcessPool"


class _Crashing(cf.Executor):
    """Runs os._exit in the worker instead of the chain."""

    def __init__(self, pool):
        self.pool = pool

    def submit(self, fn, /, *args, **kwargs):
        return self.pool.submit(os._exit, 3)


def test_scan_file_round_trip(tmp_path, references):
    points = [*POINTS[:3], mvl.ScanPoint(1, 0, 0, 1.0, 1.0)]
    with pytest.warns(mvl.PointFailedWarning):
        outcome = mvl.scan(points, executor=mvl.InProcessExecutor(), seed=ROOT_SEED, progress=False, **CHAIN)
    path = mvl.save_scan(outcome, tmp_path / "scan.h5")
    assert [p.name for p in tmp_path.iterdir()] == ["scan.h5"]  # no temporary left behind
    loaded = mvl.load_scan(path)
    assert loaded.points == [_point(p) for p in points]  # unset per-point settings stay unset
    assert (loaded.root_seed, loaded.seeds, loaded.settings) == (ROOT_SEED, outcome.seeds, outcome.settings)
    assert loaded.results[:3] == outcome.results[:3] and loaded.results[3] is None  # elapsed too
    assert loaded.failures == outcome.failures
    with h5py.File(path) as f:  # each chain is readable as a plain chain group
        assert mvl.io.storage.read_result(f["points/000001/chain"]) == outcome.results[1]


def test_progress_bar_counts_points(capsys):
    mvl.scan(POINTS[:3], executor=mvl.InProcessExecutor(), seed=1, progress=True, **CHAIN)
    err = capsys.readouterr().err
    assert "3/3" in err and "point" in err


SCAN = ["scan", "--type", "1", "0", "--type", "0", "1", "-N", "3", "4", "--g2-range", "-3", "1", "3",
        "--thermalization", "20", "--tune", "--sweeps", "40", "--measure-every", "4", "--seed", "77",
        "--no-progress"]  # fmt: skip


@pytest.mark.filterwarnings("ignore::mvl.ShortChainWarning")  # 10 measurements are few on purpose
def test_cli_scan_serial_and_process_pool_agree(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(Path(mvl.__file__).parents[1]))
    runs = {}
    for executor in ("serial", "process"):
        out = tmp_path / f"{executor}.h5"
        run = subprocess.run([sys.executable, "-m", "mvl", *SCAN, "--executor", executor, "-o", str(out),
                              "-O", "trace_d2", "-O", "susceptibility"],
                             env=env, capture_output=True, text=True)  # fmt: skip
        assert run.returncode == 0, run.stderr
        assert f"saved {out}: 12 of 12 points" in run.stdout
        for name in ("trace_d2", "susceptibility"):
            assert (tmp_path / f"{executor}_{name}.png").read_bytes()[:4] == b"\x89PNG"
        runs[executor] = mvl.load_scan(out)
    serial, pool = runs["serial"], runs["process"]
    assert [(p.p, p.q, p.dim, p.g2) for p in serial.points] == [
        (p, q, n, g2) for p, q in ((1, 0), (0, 1)) for n in (3, 4) for g2 in (-3.0, -1.0, 1.0)
    ]
    assert all(same_chain(a, b) for a, b in zip(serial.results, pool.results))
    expected = mvl.run_chain(0, 1, 4, 1.0, 1.0, seed=derived_seed(77, 11), sweeps=40, thermalization=20,
                             measure_every=4, tune=True, progress=False)  # fmt: skip
    assert same_chain(serial.results[11], expected)


def test_cli_scan_reports_a_failing_point_and_keeps_the_rest(tmp_path, capsys):
    out = tmp_path / "scan.h5"
    argv = [*SCAN[:5], "-2", "0", *SCAN[7:], "--executor", "serial", "-o", str(out)]  # types (1, 0) and (-2, 0)
    code = cli.main(argv)
    captured = capsys.readouterr()
    assert code == cli.EXIT_ERROR
    assert captured.err.count("mvl scan: failed: point") == 6
    assert "type (-2, 0), N = 3, g2 = -3" in captured.err
    assert f"saved {out}: 6 of 12 points" in captured.out
    loaded = mvl.load_scan(out)
    assert [r is None for r in loaded.results] == [False] * 6 + [True] * 6
    assert [f.index for f in loaded.failures] == list(range(6, 12))


@pytest.mark.parametrize("name", ["process pool of 2", "thread pool", "dask"])
def test_a_resumed_scan_keeps_finished_points_and_continues_the_rest(name, references, tmp_path):
    folder = tmp_path / "scan.ckpt"
    mvl.scan(POINTS, executor=mvl.InProcessExecutor(), seed=ROOT_SEED, progress=False, checkpoint=folder, **CHAIN)
    # As if stopped part way: point 3 never ran, point 1 stopped after 5 measurements.
    for suffix in ("h5", "ckpt"):
        (folder / f"point-000003.{suffix}").unlink()
        (folder / f"point-000001.{suffix}").unlink()
    pt, seed = _point(POINTS[1]), derived_seed(ROOT_SEED, 1)
    settings = {**CHAIN, "sweeps": pt.sweeps, "spectra": pt.spectra}
    mvl.run_chain(pt.p, pt.q, pt.dim, pt.g2, pt.g4, seed=seed, output=folder / "point-000001.h5",
                  checkpoint=folder / "point-000001.ckpt", callback=ctrl_c_at_measurement(4), progress=False,
                  **settings)  # fmt: skip
    finished = (folder / "point-000000.h5").stat().st_mtime_ns
    executor, close = EXECUTORS[name]()
    try:
        outcome = mvl.scan(POINTS, executor=executor, progress=False, checkpoint=folder, resume=True, **CHAIN)
    finally:
        close()
    assert outcome.ok and outcome.root_seed == ROOT_SEED
    assert (folder / "point-000000.h5").stat().st_mtime_ns == finished  # taken from its file, not rerun
    for result, expected in zip(outcome.results, references):
        assert same_chain(result, expected)
    with pytest.raises(mvl.StateError, match="belongs to another run"):
        mvl.scan(POINTS[:2], progress=False, checkpoint=folder, resume=True, **CHAIN)
