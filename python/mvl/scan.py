"""Parameter scans: one independent chain per point, on any executor.

A scan maps a list of parameter points (type, size, couplings and, where a
point needs them, its own chain settings) to one :class:`ChainResult` per
point. The chains are independent, so they run on whatever
:class:`concurrent.futures.Executor` is given:

* by default a :class:`~concurrent.futures.ProcessPoolExecutor` over the
  cores this process may use;
* on a cluster ``mpi4py.futures.MPIPoolExecutor`` (start the job as
  ``mpirun -n K python -m mpi4py.futures script.py``: rank 0 runs the
  script, the other ranks run chains);
* with Dask, ``distributed.Client(...).get_executor()``;
* :class:`InProcessExecutor` runs the points one after the other in this
  process, which is convenient for debugging.

Reproducibility: the seed of point i is derived from one root seed by
``numpy.random.SeedSequence(root).spawn(len(points))[i]``, reduced to the
sampler's unsigned 32-bit seed, and a chain depends only on its parameters
and its seed. The same points with the same root seed therefore give
bit-identical chains whichever executor runs them and in whatever order the
points finish; the seeds are stored with the results. Only the wall times
(``elapsed``) differ from one run to the next.

A point whose chain raises (bad parameters, a crashed worker) is recorded as
a :class:`PointFailure` with its parameters, seed and the error; the other
points' results are kept. A point whose chain is frozen (see
:func:`run_chain`) keeps the message in its result and warns here, in the
process that called :func:`scan`, naming the point. :func:`save_scan` and :func:`load_scan` keep a
whole scan in one HDF5 file.
"""

from __future__ import annotations

import concurrent.futures as cf
import contextlib
import dataclasses
import itertools
import math
import multiprocessing
import os
import secrets
import time
import traceback
import warnings
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from operator import index
from pathlib import Path
from typing import Any


import _mvl

from .chain import check_normalisable, derive_seeds, proposals_per_sweep, run_chain
from .chain.progress import progress_bar
from .chain.samplers import DEFAULT_TARGET, check_eigenvalue_sweeps, check_fermions, resolve_sampler
from .chain.tuning import resolve_tune
from .io.checkpoint import Checkpointer, check_resume
from .io.scan_storage import FORMAT, FORMAT_VERSION, load_scan, save_scan
from .io.state import check_writable, read_state, write_state
from .io.storage import load
from .results import ChainResult, FrozenChainWarning
from .results.diagnostics import emit
from .results.scan import PointFailure, PointLike, ScanPoint, ScanResult


def _package_version() -> str:
    from . import __version__

    return __version__


__all__ = [
    "FORMAT",
    "FORMAT_VERSION",
    "InProcessExecutor",
    "PointFailedWarning",
    "PointFailure",
    "ScanPoint",
    "ScanResult",
    "default_executor",
    "derive_seeds",
    "grid",
    "load_scan",
    "remove_checkpoint_folder",
    "save_scan",
    "scan",
]


class PointFailedWarning(UserWarning):
    """A point of a scan raised; its failure is in ``ScanResult.failures``.

    The message names the point, its seed and the error; the other points'
    results are kept.

    See Also
    --------
    mvl.PointFailure : The record of the failure.
    """


def _as_point(point: PointLike) -> ScanPoint:
    """A ScanPoint from a ScanPoint, a mapping of its fields or a tuple (p, q, dim, g2, g4)."""
    if isinstance(point, ScanPoint):
        return point
    if isinstance(point, Mapping):
        return ScanPoint(**point)
    p, q, dim, g2, g4 = point
    return ScanPoint(index(p), index(q), index(dim), float(g2), float(g4))


def grid(
    types: Iterable[tuple[int, int]],
    dims: Iterable[int],
    g2: Iterable[float],
    g4: Iterable[float] = (1.0,),
) -> list[ScanPoint]:
    """Every combination of type, size and couplings, type varying slowest.

    The usual product of parameter points for :func:`scan`; then size, g2 and
    g4, in that order.

    Parameters
    ----------
    types : iterable of tuple of int
        The types (p, q).
    dims : iterable of int
        The sizes N.
    g2 : iterable of float
        The values of g2.
    g4 : iterable of float, default (1.0,)
        The values of g4.

    Returns
    -------
    list of ScanPoint
        One point per combination, without settings of its own.

    See Also
    --------
    scan : The run over the points.

    Examples
    --------
    >>> from mvl import grid
    >>> points = grid([(1, 0), (0, 1)], [6, 8], [-3.0, -2.0])
    >>> len(points), (points[0].p, points[0].q, points[0].dim, points[0].g2)
    (8, (1, 0, 6, -3.0))
    """
    return [
        ScanPoint(index(p), index(q), index(n), float(a), float(b))
        for (p, q), n, a, b in itertools.product(types, dims, g2, g4)
    ]


class InProcessExecutor(cf.Executor):
    """Runs each submitted call at once, in this process and thread.

    The serial case of a scan: no pickling, no workers, tracebacks and
    debuggers work as in a plain loop.

    See Also
    --------
    default_executor : The process pool a scan uses by default.

    Examples
    --------
    >>> import mvl
    >>> result = mvl.scan([(1, 0, 4, -1.0, 1.0)], sweeps=100, thermalization=10, seed=5,
    ...                   executor=mvl.InProcessExecutor(), progress=False)
    >>> result.ok
    True
    """

    def __init__(self) -> None:
        self._shutdown = False

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> cf.Future[Any]:
        """Call ``fn(*args, **kwargs)`` now and return its outcome as a finished future.

        Parameters
        ----------
        fn : callable
            The call.
        *args : object
            Its positional arguments.
        **kwargs : object
            Its keyword arguments.

        Returns
        -------
        concurrent.futures.Future
            Done, with the call's result or the exception it raised (handed to
            the caller through the future, as a pool does).

        Raises
        ------
        RuntimeError
            After :meth:`shutdown`.
        """
        if self._shutdown:
            raise RuntimeError("cannot submit after shutdown")
        future: cf.Future[Any] = cf.Future()
        future.set_running_or_notify_cancel()
        try:
            future.set_result(fn(*args, **kwargs))
        except BaseException as error:  # handed to the caller through the future, as a pool does
            future.set_exception(error)
        return future

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        """Refuse further calls; there is nothing to wait for.

        Parameters
        ----------
        wait : bool, default True
            Ignored: every call has finished when it returns.
        cancel_futures : bool, default False
            Ignored: no call is pending.
        """
        self._shutdown = True


def default_executor(max_workers: int | None = None) -> cf.ProcessPoolExecutor:
    """A process pool over the cores this process may use.

    Workers are started by the forkserver (spawn where there is none), not
    forked from a parent that may run threads; they inherit sys.path, so an mvl
    imported from a source tree is the one they run.

    Parameters
    ----------
    max_workers : int or None, default None
        The number of processes; by default the cores this process may use
        (its CPU affinity), else the machine's.

    Returns
    -------
    concurrent.futures.ProcessPoolExecutor
        A new pool; the caller shuts it down.

    See Also
    --------
    scan : Which makes one when no executor is given.
    """
    if max_workers is None:
        max_workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
    return cf.ProcessPoolExecutor(max_workers=max_workers, mp_context=multiprocessing.get_context(method))


@dataclass(frozen=True)
class _Task:
    index: int
    point: ScanPoint
    seed: int
    settings: dict[str, Any]
    folder: str | None = None  # the scan's checkpoint folder
    checkpoint_every: float = 60.0


def _point_files(folder: str | os.PathLike[str], i: int) -> tuple[Path, Path]:
    """The chain file and the checkpoint of point i in a scan's checkpoint folder."""
    return Path(folder) / f"point-{i:06d}.h5", Path(folder) / f"point-{i:06d}.ckpt"


def _run_task(task: _Task) -> ChainResult | PointFailure:
    """Run the chain of one point; a failure is returned, not raised.

    Returning the failure keeps the executor out of it: not every exception
    survives pickling back from a worker, and the formatted traceback does.
    With a checkpoint folder the chain streams into its own file there and
    keeps its checkpoint beside it, continuing from one left by an earlier run.
    A frozen chain's warning stays in its result, which :func:`scan` turns
    into a warning naming the point (a worker's own warnings go nowhere).
    """
    pt = task.point
    kept: dict[str, Any] = {}
    if task.folder is not None:
        output, checkpoint = _point_files(task.folder, task.index)
        kept = dict(output=output, checkpoint=checkpoint, checkpoint_every=task.checkpoint_every,
                    resume=checkpoint.exists())  # fmt: skip
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FrozenChainWarning)
            return run_chain(pt.p, pt.q, pt.dim, pt.g2, pt.g4, seed=task.seed, progress=False, **task.settings,
                             **kept)  # fmt: skip
    except Exception as error:
        return PointFailure(task.index, pt, task.seed, type(error).__name__, str(error), traceback.format_exc())


def _finished_point(task: _Task) -> ChainResult | None:
    """The chain of a point that an earlier run of the scan completed."""
    if task.folder is None:
        return None
    output, _ = _point_files(task.folder, task.index)
    if not output.is_file():
        return None
    try:
        result = load(output)
    except (OSError, ValueError, KeyError):
        return None
    return result if result.complete else None


def remove_checkpoint_folder(folder: str | os.PathLike[str]) -> None:
    """Remove the files a scan kept in its checkpoint folder.

    The point files (``point-NNNNNN.h5``, ``point-NNNNNN.ckpt``) and the record
    of the scan, then the folder itself if nothing else is in it.

    Parameters
    ----------
    folder : str or os.PathLike
        The scan's ``checkpoint`` folder.

    See Also
    --------
    scan : Whose ``checkpoint`` folder this is.
    """
    path = Path(folder)
    for kept in [*path.glob("point-[0-9]*.h5"), *path.glob("point-[0-9]*.ckpt"), path / "scan.state"]:
        kept.unlink(missing_ok=True)
    with contextlib.suppress(OSError):
        path.rmdir()


def _open_folder(folder: str | os.PathLike[str], resume: bool, manifest: dict[str, Any]) -> None:
    """Create a scan's checkpoint folder, or check that it belongs to this scan."""
    path = Path(folder) / "scan.state"
    if resume:
        check_resume(folder, read_state(path), manifest)
        return
    if path.exists():
        raise ValueError(f"scan checkpoint {str(folder)!r} exists: resume it (resume=True, --resume) "
                         "or remove it to start afresh")  # fmt: skip
    try:
        Path(folder).mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise ValueError(f"cannot create the scan checkpoint folder {str(folder)!r}: {error.strerror}") from None
    check_writable(path, "scan checkpoint")
    write_state(path, manifest)


def _cost(task: _Task) -> float:
    """Rough cost of a task, to start the longest first."""
    pt, s = task.point, task.settings
    try:
        per_sweep = proposals_per_sweep(pt.p, pt.q, pt.dim)
    except (ValueError, OverflowError):
        per_sweep = 0
    return float(per_sweep) * (int(s.get("sweeps", 0)) + int(s.get("thermalization", 0)))


def scan(
    points: Iterable[PointLike],
    *,
    sweeps: int,
    thermalization: int,
    measure_every: int = 1,
    scale: float = 0.2,
    tune: bool | None = None,
    target_acceptance: float | None = None,
    tune_interval: int = 10,
    spectra: bool = False,
    start: str = "identity",
    sampler: str | None = None,
    trajectory_steps: int = 10,
    eigenvalue_sweeps: int = 0,
    fermions: int = 0,
    seed: int | None = None,
    executor: cf.Executor | None = None,
    max_workers: int | None = None,
    progress: bool | None = None,
    on_result: Callable[[int, ChainResult | PointFailure], None] | None = None,
    checkpoint: str | os.PathLike[str] | None = None,
    checkpoint_every: float = 60.0,
    resume: bool = False,
) -> ScanResult:
    """Run one chain per point and return the results in the order of the points.

    The chains are independent, so they run on any
    :class:`concurrent.futures.Executor`: a process pool (the default), MPI
    (``mpi4py.futures.MPIPoolExecutor``), Dask, or :class:`InProcessExecutor`.
    The same points and root seed give bit-identical chains whichever executor
    runs them and in whatever order they finish; only ``elapsed`` differs.

    The parameters come in groups: the model (``points``), the run's length
    (``sweeps`` to ``measure_every``), the sampler (``sampler`` to ``start``),
    the parallel layout (``executor``, ``max_workers``), files and resume
    (``checkpoint`` to ``resume``), and what is recorded and reported
    (``spectra`` to ``on_result``). The chain settings are those of
    :func:`run_chain` and apply to every point that does not set its own.

    Parameters
    ----------
    points : iterable of ScanPoint, mapping or tuple
        **The model.** :class:`ScanPoint` objects, mappings of their
        fields, or tuples (p, q, dim, g2, g4); :func:`grid` makes the usual products.
    sweeps, thermalization : int
        **The run's length.** Measured and unmeasured sweeps of every
        chain, as for
        :func:`run_chain`.
    measure_every : int, default 1
        Sweeps between measurements.
    sampler : {"metropolis", "hmc"} or None, default None
        **The sampler.** The algorithm of every chain, as for
        :func:`run_chain` (which says
        which to choose, as measured): None means "metropolis" without
        fermions and "hmc" with them (a resumed scan keeps its sampler).
    scale : float, default 0.2
        The proposal scale (HMC: the leapfrog step).
    tune : bool or None, default None
        Resolved once for the scan, as for a chain: None means True for HMC,
        False for Metropolis; the resolved value is what the settings and
        every chain record.
    target_acceptance : float or None, default None
        The acceptance the tuning aims at (None: 0.4 for Metropolis, 0.8 for
        HMC).
    tune_interval : int, default 10
        Sweeps per tuning block.
    trajectory_steps : int, default 10
        Leapfrog steps per HMC trajectory.
    eigenvalue_sweeps : int, default 0
        Sweeps of eigenvalue moves per sweep (types (1, 0) and (0, 1) only).
    fermions : int, default 0
        The number k of flavours of complex fermions: every point samples
        ``exp(-S) |det' D|^k`` (see :func:`run_chain`). The settings record it
        only when k > 0, so that a scan without fermions keeps the record it
        always had.
    seed : int or None, default None
        The root seed, any non-negative integer; drawn at random when omitted
        and recorded. Point i is run with the i-th seed of
        :func:`derive_seeds`. May be omitted on resume.
    start : {"identity", "random"}, default "identity"
        The first configuration of every chain.
    executor : concurrent.futures.Executor or None, default None
        **The parallel layout.** Used, not shut down. When omitted, a process pool of ``max_workers``
        processes is made for the scan and shut down after it
        (:func:`default_executor`). Points are submitted longest first.
    max_workers : int or None, default None
        The size of that pool; by default one process per available core.
    checkpoint : str or os.PathLike or None, default None
        **Files and resume.** A folder in which every point streams its
        chain into its own file
        (``point-NNNNNN.h5``, complete as soon as the point finishes) and keeps
        its checkpoint (``point-NNNNNN.ckpt``), beside a record of the scan.
        Without ``resume`` an existing record is refused, not overwritten.
    checkpoint_every : float, default 60.0
        Seconds of wall time between the checkpoints of each point.
    resume : bool, default False
        Take the finished points from their files, continue the partial ones
        from their checkpoints and run only the rest: the results are those
        of an uninterrupted scan, on any executor (the folder must then be
        reachable from every worker).
    spectra : bool, default False
        **Recording.** Record the spectra of every chain.
    progress : bool or None, default None
        A bar of finished points (a widget in a notebook; None: in a notebook
        or when standard error is a terminal).
    on_result : callable or None, default None
        ``on_result(i, outcome)`` is called in this process as each point
        finishes, with its ChainResult or PointFailure.

    Returns
    -------
    ScanResult
        The points, their seeds, the settings and, per point, its chain or
        None with a :class:`PointFailure` in ``failures``.

    Raises
    ------
    ValueError
        Couplings that cannot be normalised or eigenvalue moves on a type
        without them, at any point (refused up front, naming the point: they
        would waste the whole scan); a negative root seed; ``resume`` without
        ``checkpoint``; an existing record without ``resume``; a folder that
        cannot be created. Other bad settings of a point, non-finite couplings
        among them, fail that point alone.
    mvl.StateError
        A resume of another scan (other points, settings, root seed or
        versions).

    Warns
    -----
    PointFailedWarning
        A point raised; it gets None in ``results`` and a :class:`PointFailure`
        in ``failures``, and the scan goes on.
    mvl.FrozenChainWarning
        A point's chain is frozen; the warning names the point (issued in the
        process that called :func:`scan`).

    See Also
    --------
    run_chain : One chain, and the meaning of each setting.
    grid : Points for every combination.
    mvl.save_scan : Keep a whole scan in one HDF5 file.
    mvl.reweight : Curves over g2 from the chains of a scan.

    Notes
    -----
    The seed of point i is
    ``numpy.random.SeedSequence(root).spawn(len(points))[i]``, reduced to the
    sampler's unsigned 32-bit seed, and a chain depends only on its parameters
    and its seed; the seeds are stored with the results. On a cluster start
    the job as ``mpirun -n K python -m mpi4py.futures script.py``: rank 0 runs
    the script, the other ranks run chains.

    Examples
    --------
    >>> import mvl
    >>> points = mvl.grid([(1, 0)], [4], [-2.0, 1.0])
    >>> result = mvl.scan(points, sweeps=200, thermalization=20, seed=11,
    ...                   executor=mvl.InProcessExecutor(), progress=False)
    >>> [r.measurements for r in result.completed()], result.seeds == mvl.derive_seeds(11, 2)
    ([200, 200], True)
    """
    pts = [_as_point(p) for p in points]
    # Couplings that cannot be normalised, and eigenvalue moves on a type that
    # has none, would waste the whole scan: refused up front. (Other bad
    # settings of a point, non-finite couplings among them, fail that point
    # alone, as its chain refuses them.)
    for i, pt in enumerate(pts):
        try:
            if math.isfinite(pt.g2) and math.isfinite(pt.g4):
                check_normalisable(pt.g2, pt.g4)
            check_eigenvalue_sweeps(pt.p, pt.q, index(eigenvalue_sweeps))
            check_fermions(index(fermions), index(eigenvalue_sweeps))
        except ValueError as error:
            raise ValueError(f"point {i} ({pt.describe()}): {error}") from None
    record = None
    if resume:
        if checkpoint is None:
            raise ValueError("resume needs the checkpoint folder of the scan to continue")
        record = read_state(Path(checkpoint) / "scan.state")
    if sampler is None and record is not None:  # a resumed scan keeps its sampler
        sampler = str(record["settings"].get("sampler", "metropolis"))
    sampler = resolve_sampler(sampler, index(fermions))
    if seed is None:
        seed = int(record["root_seed"]) if record is not None else secrets.randbits(63)
    root = index(seed)
    if root < 0:
        raise ValueError(f"the root seed must be non-negative, got {root}")
    settings: dict[str, Any] = dict(
        sweeps=index(sweeps), thermalization=index(thermalization), measure_every=index(measure_every),
        scale=float(scale), tune=resolve_tune(tune, sampler, index(thermalization), index(tune_interval)),
        target_acceptance=float(DEFAULT_TARGET.get(sampler, 0.4) if target_acceptance is None else target_acceptance),
        tune_interval=index(tune_interval), spectra=bool(spectra), start=str(start), sampler=str(sampler),
        trajectory_steps=index(trajectory_steps), eigenvalue_sweeps=index(eigenvalue_sweeps),
    )  # fmt: skip
    if index(fermions):
        settings["fermions"] = index(fermions)
    seeds = derive_seeds(root, len(pts))
    folder = None if checkpoint is None else os.fspath(checkpoint)
    if folder is not None:
        Checkpointer(None, checkpoint_every)  # checks the interval
        manifest = {
            "kind": "mvl.scan", "root_seed": str(root), "settings": settings,
            "points": [dataclasses.asdict(pt) for pt in pts], "library_version": _mvl.__version__,
            "package_version": _package_version(),
        }  # fmt: skip
        _open_folder(folder, resume, manifest)
    tasks = [_Task(i, pt, s, pt.settings(settings), folder, checkpoint_every) for i, (pt, s) in enumerate(zip(pts, seeds))]
    outcome = ScanResult(pts, seeds, root, settings, [None] * len(pts))
    for task in tasks:
        outcome.results[task.index] = _finished_point(task)
    tasks = [task for task in tasks if outcome.results[task.index] is None]
    if tasks:
        _run_tasks(outcome, tasks, executor, max_workers, progress, on_result)
    for failure in outcome.failures:
        warnings.warn(str(failure), PointFailedWarning, stacklevel=2)
    for i, result in enumerate(outcome.results):
        if result is not None:
            emit(result.warnings, FrozenChainWarning, f"point {i} ({outcome.points[i].describe()}): ")
    return outcome


def _run_tasks(
    outcome: ScanResult,
    tasks: list[_Task],
    executor: cf.Executor | None,
    max_workers: int | None,
    progress: bool | None,
    on_result: Callable[[int, ChainResult | PointFailure], None] | None,
) -> None:
    """Run the tasks on ``executor`` (or a pool of its own), longest first,
    recording each chain or failure in ``outcome`` as it finishes."""
    started = time.perf_counter()
    owned = executor is None
    pool = default_executor(max_workers) if executor is None else executor
    bar = progress_bar(len(tasks), progress, unit="point", desc="scan")
    futures: dict[cf.Future[ChainResult | PointFailure], _Task] = {}
    try:
        with bar:
            for task in sorted(tasks, key=_cost, reverse=True):
                futures[pool.submit(_run_task, task)] = task
            for future in cf.as_completed(futures):
                task = futures[future]
                value = _record(outcome, task, future)
                if on_result is not None:
                    on_result(task.index, value)
                bar.update(1)
                if outcome.failures:
                    bar.set_postfix(failed=len(outcome.failures), refresh=False)
    except BaseException:
        for future in futures:
            future.cancel()
        if owned:
            pool.shutdown(wait=False, cancel_futures=True)
        raise
    if owned:
        pool.shutdown(wait=True)
    outcome.failures.sort(key=lambda f: f.index)
    outcome.elapsed = time.perf_counter() - started


def _record(
    outcome: ScanResult, task: _Task, future: cf.Future[ChainResult | PointFailure]
) -> ChainResult | PointFailure:
    """Put a finished future's chain or failure into the scan result."""
    try:
        value = future.result()
    except Exception as error:  # the executor itself failed the call (e.g. a worker died)
        trace = "".join(traceback.format_exception(type(error), error, error.__traceback__))
        value = PointFailure(task.index, task.point, task.seed, type(error).__name__, str(error), trace)
    if isinstance(value, PointFailure):
        outcome.failures.append(value)
    else:
        outcome.results[task.index] = value
    return value
