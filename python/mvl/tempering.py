"""Replica exchange (parallel tempering) over a ladder of couplings.

R replicas of one Dirac operator type are sampled at R rungs g2[0], ...,
g2[R-1] (with g4 per rung). Every ``swap_every`` sweeps neighbouring rungs
try to exchange their configurations, even pairs (0-1, 2-3, ...) and odd
pairs (1-2, 3-4, ...) in turn, accepting with probability

    min(1, exp((g2_a - g2_b)(T2_a - T2_b) + (g4_a - g4_b)(T4_a - T4_b))),

T2 and T4 the current Tr D^2 and Tr D^4 of the configurations at rungs a and
b: the ratio of exp(-S) after and before the exchange. The exchange leaves
the product of the rungs' weights invariant (detailed balance), so each rung
samples its own weight while configurations wander across the ladder, and
a configuration stuck at a first-order transition can leave through a rung
where it is not.

Each replica carries its own Metropolis sampler (its own ranlxd1 stream,
seeded from the root seed through ``numpy.random.SeedSequence``); when it
moves to another rung, the sampler takes that rung's couplings and proposal
scale. The random streams thus travel with the configurations, and an
exchange moves nothing but two rung labels. Swap decisions come from a
PCG64 generator seeded from the same root. The sweeps of all replicas run
concurrently on ``workers`` threads, outside the interpreter lock; the
result depends only on the parameters and the seed, never on the workers.

Order parameter: for odd p + q, where D -> -D is not a symmetry of a single
configuration, each measurement records the standardised third moment of
the spectrum, s3 = <lambda^3> / <lambda^2>^(3/2) (means over the d N^2
eigenvalues): 0 in the symmetric phase, near +-1 once the spectrum sits on
one side. For type (1, 0) it comes from the eigenvalues h of H alone
(lambda = h_i + h_j), otherwise from the spectrum of D.
"""

from __future__ import annotations

import math
import os
import secrets
import sys
import time
from dataclasses import dataclass, field
from operator import index
from typing import Any

import numpy as np
import numpy.typing as npt
from tqdm import tqdm

import _mvl

from . import _engine
from .checkpoint import Checkpointer
from .samplers import DEFAULT_TARGET, check_eigenvalue_sweeps, check_sampler, make_sampler, units_per_sweep
from .chain import (
    SEED_LIMIT,
    TUNE_FACTOR_RANGE,
    TUNE_GAIN,
    ChainParameters,
    ChainResult,
    _StopRequest,
    check_normalisable,
    proposals_per_sweep,
)

__all__ = [
    "TemperingParameters",
    "TemperingResult",
    "load_tempering",
    "run_tempering",
    "save_tempering",
    "spectral_skewness",
    "swap_log_ratio",
]

LADDER_GAIN = 0.5  # log-gap change per unit of acceptance difference, per tuning block


@dataclass(frozen=True)
class TemperingParameters:
    """Everything that determines a tempering run (with the library version).

    ``g2`` and ``g4`` are the ladder as given; with ``tune_ladder`` the
    interior rungs move during thermalisation and the result's ``ladder``
    holds where they were frozen.
    """

    p: int
    q: int
    dim: int
    g2: tuple[float, ...]
    g4: tuple[float, ...]
    sweeps: int
    thermalization: int
    measure_every: int
    swap_every: int
    scale: float
    tune: bool
    target_acceptance: float
    tune_interval: int
    tune_ladder: bool
    seed: int
    spectra: bool
    start: str
    sampler: str = "metropolis"
    trajectory_steps: int = 10
    eigenvalue_sweeps: int = 0

    @property
    def rungs(self) -> int:
        return len(self.g2)

    @property
    def measurements(self) -> int:
        return self.sweeps // self.measure_every


@dataclass(eq=False)
class TemperingResult:
    """A tempering run: one chain per rung, and the bookkeeping of the exchange.

    * ``chains[r]``: the measurements at rung r (ladder order), a
      :class:`ChainResult` whose parameters carry the rung's couplings and
      the seed of the replica that started there;
    * ``ladder``, ``g4``: the couplings of the rungs during measurement;
    * ``replica[i, r]``: which replica was at rung r at measurement i;
    * ``order_parameter[i, r]``: the spectral skewness s3 (odd p + q only);
    * ``swap_attempts[k]``, ``swap_accepted[k]``: exchanges tried and made
      between rungs k and k + 1 after thermalisation;
    * ``round_trips[j]``: completed trips of replica j from the lowest rung to
      the highest and back, after thermalisation; ``round_trip_sweeps``:
      their mean length in sweeps (NaN when none completed).
    """

    parameters: TemperingParameters
    chains: list[ChainResult]
    ladder: npt.NDArray[np.float64]
    g4: npt.NDArray[np.float64]
    replica: npt.NDArray[np.int64]
    order_parameter: npt.NDArray[np.float64] | None
    swap_attempts: npt.NDArray[np.int64]
    swap_accepted: npt.NDArray[np.int64]
    round_trips: npt.NDArray[np.int64]
    round_trip_sweeps: float
    interrupted: bool = False
    elapsed: float = 0.0
    library_version: str = _mvl.__version__
    package_version: str = ""

    @property
    def swap_acceptance(self) -> npt.NDArray[np.float64]:
        """Fraction of exchanges accepted between rungs k and k + 1."""
        with np.errstate(invalid="ignore", divide="ignore"):
            return self.swap_accepted / self.swap_attempts

    @property
    def complete(self) -> bool:
        return not self.interrupted and all(chain.complete for chain in self.chains)


def spectral_skewness(spectrum: npt.NDArray[np.float64]) -> float:
    """<lambda^3> / <lambda^2>^(3/2) over the eigenvalues; 0 for D = 0."""
    second = float(np.mean(spectrum**2))
    return float(np.mean(spectrum**3)) / second**1.5 if second > 0.0 else 0.0


def _parameters_record(par: TemperingParameters) -> dict[str, Any]:
    return {name: list(value) if isinstance(value, tuple) else value for name, value in vars(par).items()}


def _ladder(values: Any, name: str) -> tuple[float, ...]:
    try:
        ladder = tuple(float(v) for v in values)
    except TypeError:
        raise ValueError(f"{name} must be a sequence of couplings, one per rung") from None
    return ladder


def _validate(par: TemperingParameters) -> None:
    def check(condition: bool, message: str) -> None:
        if not condition:
            raise ValueError(message)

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
    check(par.start in ("identity", "random"), f"start must be 'identity' or 'random', got {par.start!r}")
    check_sampler(par.sampler, par.trajectory_steps)
    check_eigenvalue_sweeps(par.p, par.q, par.eigenvalue_sweeps)
    if par.tune or par.tune_ladder:
        check(par.tune_interval >= 1, f"tune_interval must be at least 1, got {par.tune_interval}")
        check(par.thermalization >= par.tune_interval,
              f"tuning needs at least one block of {par.tune_interval} thermalisation sweeps")  # fmt: skip
        check(0.0 < par.target_acceptance < 1.0, "target acceptance must lie strictly between 0 and 1")


@dataclass
class _Exchange:
    """Which replica is where, and the round trips they make."""

    at: list[int]  # at[r]: the replica at rung r
    heading: list[int]  # per replica: +1 after touching the lowest rung, -1 after the highest, 0 before
    left_bottom: list[int]  # per replica: sweep at which its current trip started
    attempts: list[int]
    accepted: list[int]
    round_trips: list[int]
    trip_lengths: list[int] = field(default_factory=list)
    parity: int = 0

    @classmethod
    def start(cls, rungs: int) -> _Exchange:
        return cls(list(range(rungs)), [0] * rungs, [0] * rungs, [0] * (rungs - 1), [0] * (rungs - 1), [0] * rungs)

    def track(self, sweep: int, counting: bool) -> None:
        """Update the trip of the replicas at the two ends of the ladder."""
        bottom, top = self.at[0], self.at[-1]
        if self.heading[bottom] == -1 and counting:
            self.round_trips[bottom] += 1
            self.trip_lengths.append(sweep - self.left_bottom[bottom])
        if self.heading[bottom] != 1:
            self.heading[bottom], self.left_bottom[bottom] = 1, sweep
        if self.heading[top] == 1:
            self.heading[top] = -1

    def reset_counts(self) -> None:
        """Start counting anew (at the end of thermalisation)."""
        n = len(self.at)
        self.attempts, self.accepted, self.round_trips, self.trip_lengths = [0] * (n - 1), [0] * (n - 1), [0] * n, []


def swap_log_ratio(g2: tuple[float, float], g4: tuple[float, float], t2: tuple[float, float],
                   t4: tuple[float, float]) -> float:  # fmt: skip
    """log of the ratio of exp(-S) after and before exchanging the
    configurations of two rungs a, b: (g2_a - g2_b)(T2_a - T2_b) + (g4_a - g4_b)(T4_a - T4_b)."""
    return (g2[0] - g2[1]) * (t2[0] - t2[1]) + (g4[0] - g4[1]) * (t4[0] - t4[1])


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
    each replica (types (1, 0) and (0, 1) only; see :mod:`mvl.samplers`). By
    default 1 for those types, where the broken phase needs them (single-entry
    chains and the exchange alone leave the phase of (1, 0) beyond the
    transition unequilibrated from N = 8 on), and 0 for the others.

    ``start``: "identity" (every matrix 1, as the library builds it) or
    "random" (Gaussian matrices drawn from seeds derived from ``seed``).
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
    from . import __version__
    from .checkpoint import open_checkpoint, prepare_checkpoint

    saved = open_checkpoint(checkpoint, resume, "mvl.tempering")
    if seed is None:
        seed = int(saved["parameters"]["seed"]) if saved is not None else secrets.randbits(63)
    ladder = _ladder(g2, "g2")
    g4_values = _ladder(g4, "g4") if isinstance(g4, (list, tuple, np.ndarray)) else (float(g4),) * len(ladder)
    par = TemperingParameters(
        p=index(p), q=index(q), dim=index(dim), g2=ladder, g4=g4_values, sweeps=index(sweeps),
        thermalization=index(thermalization), measure_every=index(measure_every), swap_every=index(swap_every),
        scale=float(scale), tune=bool(tune),
        target_acceptance=float(DEFAULT_TARGET.get(sampler, 0.4) if target_acceptance is None else target_acceptance),
        tune_interval=index(tune_interval), tune_ladder=bool(tune_ladder), seed=index(seed), spectra=bool(spectra),
        start=str(start), sampler=str(sampler), trajectory_steps=index(trajectory_steps),
        eigenvalue_sweeps=(int(p + q == 1) if eigenvalue_sweeps is None else index(eigenvalue_sweeps)),
    )  # fmt: skip
    if any(not math.isfinite(value) for value in (*par.g2, *par.g4)):
        raise ValueError(f"couplings must be finite, got g2 = {list(par.g2)}, g4 = {list(par.g4)}")
    _validate(par)
    if workers is None:
        workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    if index(workers) < 1:
        raise ValueError(f"workers must be at least 1, got {workers}")
    expected = {"parameters": _parameters_record(par), "library_version": _mvl.__version__,
                "package_version": __version__}  # fmt: skip
    keeper = prepare_checkpoint(checkpoint, checkpoint_every, saved and {k: saved[k] for k in expected}, expected)
    ranks = _Ranks(comm, par.rungs)
    if comm is not None and checkpoint is not None and ranks.size > 1:
        raise ValueError("checkpoints of a tempering run spread over MPI ranks are not supported; run it in one process")
    run = _TemperingRun(par, int(workers), __version__, ranks)
    if saved is not None:
        run.restore(saved)
    bar = tqdm(total=par.thermalization + par.sweeps, unit="sweep", desc="thermalising",
               disable=None if progress is None else not progress, file=sys.stderr, dynamic_ncols=True)  # fmt: skip
    with keeper, bar, _StopRequest() as stop:
        return run.execute(bar, stop, keeper)


class _Ranks:
    """Which replicas this process holds, and how the numbers of the others
    reach it. Without a communicator every replica is here; under MPI replica
    k lives on rank k mod size, and each step shares only the acceptance rate,
    Tr D^2 and Tr D^4 of every replica, so that every rank makes the same
    exchange decisions and keeps the same books."""

    def __init__(self, comm: Any, rungs: int) -> None:
        self.comm = comm
        self.rank: int = 0 if comm is None else int(comm.Get_rank())
        self.size: int = 1 if comm is None else int(comm.Get_size())
        self.local = [k for k in range(rungs) if k % self.size == self.rank]

    def share(self, values: dict[int, tuple[float, ...]]) -> dict[int, tuple[float, ...]]:
        if self.comm is None:
            return values
        merged: dict[int, tuple[float, ...]] = {}
        for part in self.comm.allgather(values):
            merged.update(part)
        return merged

    def collect(self, values: dict[Any, Any]) -> dict[Any, Any]:
        """Everyone's entries (on every rank)."""
        return self.share(values) if self.comm is not None else values


class _TemperingRun:
    """The replicas, samplers and books of one tempering run."""

    def __init__(self, par: TemperingParameters, workers: int, package_version: str, ranks: _Ranks) -> None:
        self.par, self.workers, self.package_version = par, workers, package_version
        rungs = par.rungs
        children = np.random.SeedSequence(par.seed).spawn(2 * rungs + 1)
        self.seeds = [int(child.generate_state(1, np.uint32)[0]) % SEED_LIMIT for child in children[:rungs]]
        self.swap_rng = np.random.Generator(np.random.PCG64(children[rungs]))
        self.ranks = ranks
        self.operators = {k: _mvl.DiracOperator(par.p, par.q, par.dim) for k in ranks.local}
        if par.start == "random":
            for k, dirac in self.operators.items():
                _engine.randomize(dirac, int(children[rungs + 1 + k].generate_state(1, np.uint32)[0]))
        self.samplers = {
            k: make_sampler(par.sampler, par.g2[k], par.g4[k], par.scale, 1, self.seeds[k], par.trajectory_steps)
            for k in ranks.local
        }
        self.ladder = list(par.g2)
        self.scales = [par.scale] * rungs
        self.settings: list[tuple[float, float, float, int] | None] = [None] * rungs  # each sampler's, as last set
        self.proposed_scales: list[list[float]] = [[] for _ in range(rungs)]
        self.exchange = _Exchange.start(rungs)
        self.spp = units_per_sweep(par.sampler, proposals_per_sweep(par.p, par.q, par.dim))
        self.step = math.gcd(par.swap_every, par.measure_every, par.thermalization or par.measure_every,
                             par.tune_interval if par.tune or par.tune_ladder else par.swap_every)  # fmt: skip
        traces = ranks.share({k: (math.nan, _mvl.Action(1.0, 0.0).calculate_s(d), _mvl.Action(0.0, 1.0).calculate_s(d))
                              for k, d in self.operators.items()})  # fmt: skip
        self.trace_d2 = [traces[k][1] for k in range(rungs)]
        self.trace_d4 = [traces[k][2] for k in range(rungs)]
        self.block_accepted = [0] * rungs  # per rung, since the last tuning block or measurement
        self.block_swaps = ([0] * (rungs - 1), [0] * (rungs - 1))
        self.thermalization_accepted = [0] * rungs
        self.series: dict[str, list[list[float]]] = {
            name: [[] for _ in range(rungs)] for name in ("acceptance", "action", "trace_d2", "trace_d4")
        }
        self.spectra: dict[tuple[int, int], npt.NDArray[np.float64]] = {}  # (measurement, rung), held here
        self.replica_history: list[list[int]] = []
        self.order: list[list[float]] = []
        self.scale_history: list[list[float]] = [[] for _ in range(rungs)]
        self.acceptance_history: list[list[float]] = [[] for _ in range(rungs)]
        self.sweep = 0  # sweeps made, thermalisation included
        # The order parameter (odd p + q) comes from the worker threads, with the
        # sweeps before a measurement, unless it is read from the recorded
        # spectrum (type (1, 0) needs no spectrum: it uses traces of H).
        self.skewness_on_workers = (par.p + par.q) % 2 == 1 and ((par.p, par.q) == (1, 0) or not par.spectra)
        self.skewness: dict[int, float] = {}  # of each local replica after the last sweeps, when measured next
        self.elapsed_before = 0.0  # wall time of earlier runs that this one continues

    def execute(self, bar: tqdm[Any], stop: _StopRequest, keeper: Checkpointer) -> TemperingResult:
        par, started = self.par, time.perf_counter()
        total = par.thermalization + par.sweeps
        bar.update(self.sweep)
        if self.sweep >= par.thermalization:
            bar.set_description("measuring")
        while self.sweep < total and not stop.requested:
            self._sweep_all(self.step)
            self.sweep += self.step
            bar.update(self.step)
            sweep, thermalising = self.sweep, self.sweep <= par.thermalization
            if sweep % par.swap_every == 0:
                self._attempt_swaps(sweep, counting=not thermalising)
            if thermalising and (par.tune or par.tune_ladder) and sweep % par.tune_interval == 0:
                self._tune(sweep)
            if sweep == par.thermalization:
                self._end_thermalisation(bar)
            if not thermalising and (sweep - par.thermalization) % par.measure_every == 0:
                self._measure()
            if keeper.due():
                keeper.save(lambda: self.state(started))
        keeper.save(lambda: self.state(started))
        return self._result(self.elapsed_before + time.perf_counter() - started)

    # -- checkpoints -------------------------------------------------------

    _SCALARS = ("sweep", "ladder", "scales", "settings", "proposed_scales", "block_accepted", "block_swaps",
                "thermalization_accepted", "series", "replica_history", "order", "scale_history",
                "acceptance_history")  # fmt: skip

    def state(self, started: float) -> dict[str, Any]:
        """Everything that decides how the run continues, for a checkpoint."""
        from .state import sampler_state

        samplers = [sampler_state(self.samplers[k]) for k in range(self.par.rungs)]
        record: dict[str, Any] = {name: getattr(self, name) for name in self._SCALARS}
        record.update(
            kind="mvl.tempering", parameters=_parameters_record(self.par), library_version=_mvl.__version__,
            package_version=self.package_version, elapsed=self.elapsed_before + time.perf_counter() - started,
            exchange=vars(self.exchange), swap_rng=self.swap_rng.bit_generator.state,
            operators=np.stack([_engine.get_matrices(self.operators[k]) for k in range(self.par.rungs)]),
            generators=np.stack([s["generator"] for s in samplers]),
            sampler_settings=[{name: value for name, value in s.items() if name != "generator"} for s in samplers],
        )  # fmt: skip
        if self.par.spectra:
            side = 2 ** ((self.par.p + self.par.q) // 2) * self.par.dim**2
            measured = len(self.replica_history)
            record["spectra"] = np.array([self.spectra[i, r] for i in range(measured) for r in range(self.par.rungs)],
                                         dtype=np.float64).reshape(measured, self.par.rungs, side)  # fmt: skip
        return record

    def restore(self, saved: dict[str, Any]) -> None:
        from .state import restore_sampler

        for name in self._SCALARS:
            setattr(self, name, saved[name])
        self.settings = [None if s is None else (s[0], s[1], s[2], s[3]) for s in saved["settings"]]
        self.block_swaps = (list(saved["block_swaps"][0]), list(saved["block_swaps"][1]))
        self.elapsed_before = float(saved["elapsed"])
        self.exchange = _Exchange(**saved["exchange"])
        self.swap_rng.bit_generator.state = saved["swap_rng"]
        for k, matrices in enumerate(saved["operators"]):
            _engine.set_matrices(self.operators[k], matrices)
        self.samplers = {
            k: restore_sampler({**settings, "generator": generator})
            for k, (settings, generator) in enumerate(zip(saved["sampler_settings"], saved["generators"]))
        }
        if self.par.spectra:
            self.spectra = {(i, r): row for i, rows in enumerate(saved["spectra"]) for r, row in enumerate(rows)}

    def _sweep_all(self, sweeps: int) -> None:
        """``sweeps`` sweeps of every replica, each with its rung's settings."""
        for r, k in enumerate(self.exchange.at):
            settings = (self.ladder[r], self.par.g4[r], self.scales[r], sweeps)
            if k in self.samplers and self.settings[k] != settings:
                _engine.set_settings(self.samplers[k], *settings)
                self.settings[k] = settings
        local, par = self.ranks.local, self.par
        after = self.sweep + sweeps
        measuring = after > par.thermalization and (after - par.thermalization) % par.measure_every == 0
        skewness = measuring and self.skewness_on_workers
        rates, d2, d4, s3 = _engine.update_replicas([self.samplers[k] for k in local],
                                                    [self.operators[k] for k in local], self.workers,
                                                    par.eigenvalue_sweeps, skewness)  # fmt: skip
        self.skewness = dict(zip(local, s3))
        shared = self.ranks.share({k: values for k, values in zip(local, zip(rates, d2, d4))})
        self.trace_d2 = [shared[k][1] for k in range(self.par.rungs)]
        self.trace_d4 = [shared[k][2] for k in range(self.par.rungs)]
        for r, k in enumerate(self.exchange.at):
            if self.spp:
                self.block_accepted[r] += round(shared[k][0] * self.spp * sweeps)

    def _attempt_swaps(self, sweep: int, counting: bool) -> None:
        ex, g4 = self.exchange, self.par.g4
        for low in range(ex.parity, self.par.rungs - 1, 2):
            a, b = ex.at[low], ex.at[low + 1]
            x = swap_log_ratio((self.ladder[low], self.ladder[low + 1]), (g4[low], g4[low + 1]),
                               (self.trace_d2[a], self.trace_d2[b]), (self.trace_d4[a], self.trace_d4[b]))  # fmt: skip
            u = self.swap_rng.random()
            accepted = x >= 0.0 or u < math.exp(x)
            self.block_swaps[0][low] += 1
            self.block_swaps[1][low] += accepted
            if counting:
                ex.attempts[low] += 1
                ex.accepted[low] += accepted
            if accepted:
                ex.at[low], ex.at[low + 1] = b, a
        ex.parity ^= 1
        ex.track(sweep, counting)

    def _tune(self, sweep: int) -> None:
        par, interval = self.par, self.par.tune_interval
        for r in range(par.rungs):
            rate = self.block_accepted[r] / (self.spp * interval) if self.spp else math.nan
            self.thermalization_accepted[r] += self.block_accepted[r]
            self.block_accepted[r] = 0
            self.scale_history[r].append(self.scales[r])
            self.acceptance_history[r].append(rate)
            if par.tune and not math.isnan(rate):
                factor = math.exp(TUNE_GAIN * (rate - par.target_acceptance))
                self.scales[r] *= min(max(factor, TUNE_FACTOR_RANGE[0]), TUNE_FACTOR_RANGE[1])
            self.proposed_scales[r].append(self.scales[r])
        if par.tune_ladder:
            self._move_rungs()
        self.block_swaps = ([0] * (par.rungs - 1), [0] * (par.rungs - 1))

    def _move_rungs(self) -> None:
        """Feedback towards equal exchange acceptance of all neighbouring pairs."""
        tried, made = self.block_swaps
        if min(tried) == 0:
            return
        acceptance = np.array(made) / np.array(tried)
        gaps = np.diff(self.ladder)
        gaps = gaps * np.exp(LADDER_GAIN * (acceptance - acceptance.mean()))
        gaps *= (self.ladder[-1] - self.ladder[0]) / gaps.sum()
        inner = self.ladder[0] + np.cumsum(gaps)[:-1]
        self.ladder = [self.ladder[0], *map(float, inner), self.ladder[-1]]

    def _end_thermalisation(self, bar: tqdm[Any]) -> None:
        par = self.par
        if par.tune:
            self.scales = [float(np.exp(np.mean(np.log(s[len(s) // 2 :])))) for s in self.proposed_scales]
        for r in range(par.rungs):
            self.thermalization_accepted[r] += self.block_accepted[r]
        self.exchange.reset_counts()
        self.block_accepted = [0] * par.rungs
        bar.set_description("measuring")

    def _measure(self) -> None:
        par = self.par
        odd = (par.p + par.q) % 2 == 1
        order: dict[int, float] = {}
        measurement = len(self.replica_history)
        for r, k in enumerate(self.exchange.at):
            d2, d4 = self.trace_d2[k], self.trace_d4[k]
            rate = self.block_accepted[r] / (self.spp * par.measure_every) if self.spp else math.nan
            self.block_accepted[r] = 0
            for name, value in (("acceptance", rate), ("action", self.ladder[r] * d2 + par.g4[r] * d4),
                                ("trace_d2", d2), ("trace_d4", d4)):  # fmt: skip
                self.series[name][r].append(value)
            if k not in self.operators:
                continue  # another process holds this replica
            if par.spectra:
                self.spectra[measurement, r] = _engine.eigenvalues(self.operators[k])[:, 0]
            if odd:
                on_workers = self.skewness_on_workers
                order[r] = self.skewness[k] if on_workers else spectral_skewness(self.spectra[measurement, r])
        self.replica_history.append(list(self.exchange.at))
        if odd:
            shared = self.ranks.share({r: (value,) for r, value in order.items()})
            self.order.append([shared[r][0] for r in range(par.rungs)])

    def _result(self, elapsed: float) -> TemperingResult:
        par, ex = self.par, self.exchange
        done = len(self.replica_history)
        spectra = self.ranks.collect(self.spectra) if par.spectra else {}
        chains = []
        for r in range(par.rungs):
            chain_par = ChainParameters(
                p=par.p, q=par.q, dim=par.dim, g2=self.ladder[r], g4=par.g4[r], sweeps=par.sweeps,
                thermalization=par.thermalization, measure_every=par.measure_every, scale=par.scale, tune=par.tune,
                target_acceptance=par.target_acceptance, tune_interval=par.tune_interval, seed=self.seeds[r],
                spectra=par.spectra, sampler=par.sampler, trajectory_steps=par.trajectory_steps,
                eigenvalue_sweeps=par.eigenvalue_sweeps,
            )  # fmt: skip
            chain = ChainResult(chain_par, package_version=self.package_version)
            chain.sweep = np.arange(1, done + 1, dtype=np.int64) * par.measure_every
            for name, values in self.series.items():
                setattr(chain, name, np.array(values[r], dtype=np.float64))
            if par.spectra:
                side = 2 ** ((par.p + par.q) // 2) * par.dim**2
                chain.spectra = np.array([spectra[i, r] for i in range(done)], dtype=np.float64).reshape(done, side)
            chain.scale_used = self.scales[r]
            chain.tuning_scale = np.array(self.scale_history[r], dtype=np.float64)
            chain.tuning_acceptance = np.array(self.acceptance_history[r], dtype=np.float64)
            chain.tuning_seed = np.full(len(self.scale_history[r]), self.seeds[r], dtype=np.int64)
            chain.thermalization_acceptance = (
                self.thermalization_accepted[r] / (self.spp * par.thermalization)
                if self.spp and par.thermalization else math.nan
            )
            chain.interrupted = done < par.measurements
            chain.elapsed = elapsed
            chains.append(chain)
        return TemperingResult(
            parameters=par, chains=chains, ladder=np.array(self.ladder), g4=np.array(par.g4),
            replica=np.array(self.replica_history, dtype=np.int64).reshape(done, par.rungs),
            order_parameter=np.array(self.order).reshape(done, par.rungs) if (par.p + par.q) % 2 else None,
            swap_attempts=np.array(ex.attempts, dtype=np.int64), swap_accepted=np.array(ex.accepted, dtype=np.int64),
            round_trips=np.array(ex.round_trips, dtype=np.int64),
            round_trip_sweeps=float(np.mean(ex.trip_lengths)) if ex.trip_lengths else math.nan,
            interrupted=done < par.measurements, elapsed=elapsed, package_version=self.package_version,
        )  # fmt: skip


# --- HDF5 -----------------------------------------------------------------

FORMAT = "mvl.tempering"
FORMAT_VERSION = 1
_ARRAYS = ("ladder", "g4", "replica", "swap_attempts", "swap_accepted", "round_trips")


def save_tempering(result: TemperingResult, path: str | os.PathLike[str]) -> None:
    """Write a tempering run to one HDF5 file, replacing ``path`` atomically.

    Layout: root attributes ``format`` = "mvl.tempering", ``format_version``,
    ``round_trip_sweeps``, ``interrupted``, ``complete``, ``elapsed`` and the
    versions; group ``parameters`` (one attribute per parameter, the ladder
    as given); datasets ``ladder``, ``g4``, ``replica``, ``swap_attempts``,
    ``swap_accepted``, ``round_trips`` and, for odd p + q,
    ``order_parameter``; group ``chains/NNN`` per rung in the layout of
    :func:`mvl.storage.write_result`.
    """
    from .storage import atomic_h5_file, write_result

    with atomic_h5_file(path) as f:
        f.attrs["format"] = FORMAT
        f.attrs["format_version"] = FORMAT_VERSION
        for name in ("round_trip_sweeps", "interrupted", "elapsed", "library_version", "package_version"):
            f.attrs[name] = getattr(result, name)
        f.attrs["complete"] = result.complete
        parameters = f.create_group("parameters")
        for name, value in vars(result.parameters).items():
            parameters.attrs[name] = np.array(value) if isinstance(value, tuple) else value
        for name in _ARRAYS:
            f.create_dataset(name, data=getattr(result, name))
        if result.order_parameter is not None:
            f.create_dataset("order_parameter", data=result.order_parameter)
        chains = f.create_group("chains")
        for r, chain in enumerate(result.chains):
            write_result(chains.create_group(f"{r:03d}"), chain)


def is_tempering_file(path: str | os.PathLike[str]) -> bool:
    import h5py

    with h5py.File(path, "r") as f:
        return bool(f.attrs.get("format") == FORMAT)


def load_tempering(path: str | os.PathLike[str]) -> TemperingResult:
    """Read a tempering run written by :func:`save_tempering`."""
    import h5py

    from .storage import read_result

    with h5py.File(path, "r") as f:
        if f.attrs.get("format") != FORMAT:
            raise ValueError(f"{path} holds no mvl tempering run (format attribute missing)")
        stored = dict(f["parameters"].attrs)
        values: dict[str, Any] = {}
        for name, kind in TemperingParameters.__annotations__.items():
            if name not in stored:
                continue  # a file from before the parameter existed: its default
            value = stored[name]
            if "tuple" in str(kind):
                values[name] = tuple(float(v) for v in value)
            elif isinstance(value, bytes):
                values[name] = value.decode()
            else:
                values[name] = value.item() if isinstance(value, np.generic) else value
        par = TemperingParameters(**values)
        scalars = {name: f.attrs[name] for name in ("round_trip_sweeps", "interrupted", "elapsed")}
        return TemperingResult(
            parameters=par,
            chains=[read_result(f["chains"][f"{r:03d}"]) for r in range(par.rungs)],
            **{name: f[name][()] for name in _ARRAYS},
            order_parameter=f["order_parameter"][()] if "order_parameter" in f else None,
            round_trip_sweeps=float(scalars["round_trip_sweeps"]), interrupted=bool(scalars["interrupted"]),
            elapsed=float(scalars["elapsed"]), library_version=str(f.attrs["library_version"]),
            package_version=str(f.attrs["package_version"]),
        )  # fmt: skip
