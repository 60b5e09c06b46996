"""run_tempering: the checks, checkpoint and MPI ranks of a tempering run
around its loop (:mod:`mvl.tempering.loop`)."""

from __future__ import annotations

import math
import os
import secrets
from operator import index
from typing import Any

import numpy as np

import _mvl

from ..chain.interruption import StopRequest
from ..chain.parameters import STARTS, check, check_normalisable
from ..chain.progress import progress_bar
from ..chain.samplers import DEFAULT_TARGET, check_eigenvalue_sweeps, check_sampler
from ..io.checkpoint import open_checkpoint, prepare_checkpoint
from ..results import ExchangeWarning, FrozenChainWarning, TemperingParameters, TemperingResult
from ..results.diagnostics import emit
from .loop import TemperingRun
from .ranks import Ranks
from .replicas import checkpoint_parameters

__all__ = ["run_tempering"]


def _ladder(values: Any, name: str) -> tuple[float, ...]:
    try:
        ladder = tuple(float(v) for v in values)
    except TypeError:
        raise ValueError(f"{name} must be a sequence of couplings, one per rung") from None
    return ladder


def _validate(par: TemperingParameters) -> None:
    g2 = np.array(par.g2)
    check(par.rungs >= 2, f"tempering needs at least two rungs, got {par.rungs}")
    check(len(par.g4) == par.rungs, f"g4 must be one number or one per rung ({par.rungs}), got {len(par.g4)}")
    for g2_r, g4_r in zip(par.g2, par.g4):
        check_normalisable(g2_r, g4_r)
    steps = np.diff(g2)
    check(
        bool(np.all(steps > 0) or np.all(steps < 0)),
        f"the g2 ladder must be sorted without repeats, got {list(par.g2)}",
    )
    check(par.swap_every >= 1, f"swap_every must be at least 1, got {par.swap_every}")
    check(par.measure_every >= 1, f"measure_every must be at least 1, got {par.measure_every}")
    check(par.sweeps >= 0 and par.thermalization >= 0, "sweeps and thermalization must be non-negative")
    check(par.sweeps % par.measure_every == 0,
          f"sweeps ({par.sweeps}) must be a multiple of measure_every ({par.measure_every})")  # fmt: skip
    check(math.isfinite(par.scale) and par.scale > 0, f"scale must be positive, got {par.scale}")
    check(0 <= par.seed, f"the root seed must be non-negative, got {par.seed}")
    check(par.start in STARTS, f"start must be one of {', '.join(STARTS)}, got {par.start!r}")
    check_sampler(par.sampler, par.trajectory_steps)
    check_eigenvalue_sweeps(par.p, par.q, par.eigenvalue_sweeps)
    if par.tune or par.tune_ladder:
        check(par.tune_interval >= 1, f"tune_interval must be at least 1, got {par.tune_interval}")
        check(par.thermalization >= par.tune_interval,
              f"tuning needs at least one block of {par.tune_interval} thermalisation sweeps")  # fmt: skip
        check(0.0 < par.target_acceptance < 1.0, "target acceptance must lie strictly between 0 and 1")


def run_tempering(
    p: int,
    q: int,
    dim: int,
    g2: Any,
    g4: Any,
    *,
    sweeps: int,
    thermalization: int,
    measure_every: int = 1,
    swap_every: int = 1,
    seed: int | None = None,
    scale: float = 0.2,
    tune: bool = True,
    target_acceptance: float | None = None,
    tune_interval: int = 10,
    tune_ladder: bool = False,
    spectra: bool = False,
    start: str = "identity",
    sampler: str = "metropolis",
    trajectory_steps: int = 10,
    eigenvalue_sweeps: int | None = None,
    workers: int | None = None,
    progress: bool | None = None,
    checkpoint: str | os.PathLike[str] | None = None,
    checkpoint_every: float = 60.0,
    resume: bool = False,
    comm: Any = None,
) -> TemperingResult:
    """Replica exchange over the ladder ``g2`` (with ``g4``, one number or one per rung).

    Each rung samples exp(-S) with its couplings by single-entry Metropolis
    sweeps; every ``swap_every`` sweeps neighbouring rungs try to exchange
    configurations (see :mod:`mvl.tempering`). After ``thermalization``
    sweeps, every rung is measured every ``measure_every`` sweeps, for
    ``sweeps`` sweeps, as :func:`run_chain` does.

    ``tune``: during thermalisation, each rung's proposal scale is tuned in
    blocks of ``tune_interval`` sweeps towards ``target_acceptance``, as in
    :func:`run_chain`, and frozen at the geometric mean of its second half.
    ``tune_ladder``: in the same blocks, the interior rungs move so that the
    exchange acceptances of neighbouring pairs become equal (each log-gap
    grows by 0.5 (A_k - mean A) and the gaps are rescaled to the span); the
    two end rungs stay where they are, and the ladder is frozen for the
    measured part.

    ``sampler``, ``trajectory_steps``: the algorithm of every replica, as for
    :func:`run_chain` (for "hmc" a sweep is one trajectory).

    ``eigenvalue_sweeps``: sweeps of eigenvalue moves after every sweep of
    each replica (types (1, 0) and (0, 1) only; see :mod:`mvl.chain.samplers`). By
    default 1 for those types, where the broken phase needs them (single-entry
    chains and the exchange alone leave the phase of (1, 0) beyond the
    transition unequilibrated from N = 8 on), and 0 for the others.

    ``start``: "identity" (every matrix 1, as the library builds it) or
    "random" (Gaussian matrices drawn from seeds derived from ``seed``).

    A rung whose measured part accepts under 1 % or whose Tr D^2 never
    changes warns with :class:`mvl.FrozenChainWarning` (naming the rung), as
    a chain does; a neighbour pair that exchanged in under 1 % of its
    attempts, or a replica without a round trip, warns with
    :class:`mvl.ExchangeWarning`, naming the rungs. The messages are kept in
    the rungs' and the result's ``warnings`` and in the file.
    ``seed``: the root seed (drawn and recorded when omitted). ``workers``:
    threads running the sweeps (default: the cores this process may use);
    the result does not depend on it. Ctrl-C stops after the current sweeps
    and returns what was measured, marked ``interrupted``.

    ``checkpoint``, ``checkpoint_every``, ``resume``: as for
    :func:`run_chain`: the run's whole state (every replica and its
    generator, the exchange generator, the books and the measurements) is
    written atomically every ``checkpoint_every`` seconds and when the run
    stops, and ``resume=True`` continues it to the result an uninterrupted
    run gives, bit for bit; ``seed`` may then be omitted.

    ``comm``: an mpi4py communicator to spread the replicas over its ranks
    (replica k on rank k mod size; start the program under ``mpirun``, every
    rank calling run_tempering with the same arguments). Only the traces,
    acceptance rates and rung labels travel during the run, and spectra and
    order parameters are collected at the end; every rank returns the same
    result, identical to that of one process.
    """
    from .. import __version__

    saved = open_checkpoint(checkpoint, resume, "mvl.tempering")
    if seed is None:
        seed = int(saved["parameters"]["seed"]) if saved is not None else secrets.randbits(63)
    ladder = _ladder(g2, "g2")
    g4_values = _ladder(g4, "g4") if isinstance(g4, (list, tuple, np.ndarray)) else (float(g4),) * len(ladder)
    par = TemperingParameters.from_record(dict(
        p=index(p), q=index(q), dim=index(dim), g2=ladder, g4=g4_values, sweeps=index(sweeps),
        thermalization=index(thermalization), measure_every=index(measure_every), swap_every=index(swap_every),
        scale=float(scale), tune=bool(tune),
        target_acceptance=float(DEFAULT_TARGET.get(sampler, 0.4) if target_acceptance is None else target_acceptance),
        tune_interval=index(tune_interval), tune_ladder=bool(tune_ladder), seed=index(seed), spectra=bool(spectra),
        start=str(start), sampler=str(sampler), trajectory_steps=index(trajectory_steps),
        eigenvalue_sweeps=(int(p + q == 1) if eigenvalue_sweeps is None else index(eigenvalue_sweeps)),
    ))  # fmt: skip
    if any(not math.isfinite(value) for value in (*par.g2, *par.g4)):
        raise ValueError(f"couplings must be finite, got g2 = {list(par.g2)}, g4 = {list(par.g4)}")
    _validate(par)
    if workers is None:
        workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    if index(workers) < 1:
        raise ValueError(f"workers must be at least 1, got {workers}")
    expected = {"parameters": checkpoint_parameters(par), "library_version": _mvl.__version__,
                "package_version": __version__}  # fmt: skip
    keeper = prepare_checkpoint(checkpoint, checkpoint_every, saved and {k: saved[k] for k in expected}, expected)
    ranks = Ranks(comm, par.rungs)
    if comm is not None and checkpoint is not None and ranks.size > 1:
        raise ValueError("checkpoints of a tempering run spread over MPI ranks are not supported; run it in one process")
    run = TemperingRun(par, int(workers), __version__, ranks)
    if saved is not None:
        run.restore(saved)
    with keeper, progress_bar(par.thermalization + par.sweeps, progress) as bar, StopRequest() as stop:
        result = run.execute(bar, stop, keeper)
    for r, chain in enumerate(result.chains):
        emit(chain.warnings, FrozenChainWarning, f"rung {r} (g2 = {result.ladder[r]:.4g}): ")
    emit(result.warnings, ExchangeWarning)
    return result
