"""The multicanonical run: choose the range, find W, then walk under the frozen W.

1. Range: a tuned canonical chain at each end of the interval [g2_a, g2_b]
   gives the range of Tr D^2 to flatten (from the lowest values at g2_b to
   the highest at g2_a), the first guess of W (:func:`initial_weight`) and
   the proposal scale or HMC step size (the geometric mean of the two tuned
   ones; an HMC walker adapts its own step during the recursion,
   :mod:`.step_size`).
2. Recursion: all walkers sample exp(-W - g4 Tr D^4). First they explore:
   after every sweep each walker's Tr D^2 raises W at its bin by ln f
   (Wang-Landau), and ln f is halved whenever the histogram of the visits is
   flat, until it is small. Then W is refined by Berg's recursion over
   iterations that sample a fixed W (twice as long after one that left a bin
   empty), and frozen as soon as an iteration's histogram is flat: W is
   then proven by a Markov chain that sampled it, not by one that moved it.
3. Production: thermalisation and measured sweeps under the frozen W.

With ``windows`` > 1 the range is cut into overlapping windows
(:mod:`.windows`), each with its own walkers, W and recursion; walkers of
neighbouring windows exchange windows after every sweep, in the recursion
and in the production alike. The production stays windowed, so that a walk
across a window keeps its k^2 gain, while configurations cross the whole
range through the exchanges; the canonical answers reweight the pooled
samples of all windows, and the pieces of W joined at the overlaps give one
W over the whole range.

Every walker has its own operator and generator, seeded from the root seed,
and the walkers' sweeps run on worker threads (and, with an MPI communicator,
on its ranks: walker w on rank w mod size); W and the windows change only
between sweeps, from the walkers' values taken in walker order and shared by
every rank, so the run is the same bit for bit for any number of workers and
ranks. The run stops between calls on Ctrl-C and keeps
checkpoints from which it continues exactly.
"""

from __future__ import annotations

import math
import os
import secrets
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from dataclasses import asdict
from operator import index
from typing import Any

import numpy as np
import numpy.typing as npt
from tqdm import tqdm

import _mvl

from .. import _engine
from ..chain import SEED_LIMIT, check_normalisable, run_chain
from ..chain.interruption import StopRequest
from ..chain.progress import progress_bar
from ..chain.samplers import HMC_JITTER, check_collective_moves, check_eigenvalue_sweeps, check_sampler
from ..io.checkpoint import Checkpointer, open_checkpoint, prepare_checkpoint
from ..io.state import operator_state, restore_operator
from .canonical import TunnellingWarning
from .diagnostics import run_warnings
from .heat_kernel import SUMS, resolve_probes
from .heat_kernel import measure as measure_heat_kernel
from .result import MulticanonicalParameters, MulticanonicalResult
from .recursion import Recursion
from ..tempering.ranks import Ranks
from .step_size import WalkerSteps
from .weight import WeightTable, initial_weight
from .windows import join, layout, piece, swap_windows

__all__ = ["run_multicanonical"]

KIND = "mvl.multicanonical"
# Quantiles of Tr D^2 at the interval's ends that bound the range to flatten.
RANGE_QUANTILES = (0.002, 0.998)
# Looks of the recursion in a row without a visit to the range of W after which
# the run warns that its walkers stay outside it.
EMPTY_LOOKS_WARNING = 10
# Integrators of the HMC walkers' trajectories.
INTEGRATORS = ("leapfrog", "omelyan")


def run_multicanonical(
    p: int,
    q: int,
    dim: int,
    g2_range: tuple[float, float],
    g4: float,
    *,
    sweeps: int,
    thermalization: int,
    measure_every: int = 1,
    seed: int | None = None,
    walkers: int | None = None,
    start: str = "identity",
    scale: float = 0.2,
    sampler: str = "metropolis",
    trajectory_steps: int = 10,
    integrator: str = "leapfrog",
    random_lengths: bool = False,
    bins: int = 40,
    iteration_sweeps: int = 200,
    max_iterations: int = 500,
    flatness: float = 0.5,
    modification: float = 0.2,
    final_modification: float = 0.01,
    range_sweeps: int = 2000,
    t2_range: tuple[float, float] | None = None,
    eigenvalue_sweeps: int | None = None,
    windows: int = 1,
    overlap: float = 0.5,
    workers: int | None = None,
    comm: Any = None,
    progress: bool | None = None,
    checkpoint: str | os.PathLike[str] | None = None,
    checkpoint_every: float = 60.0,
    resume: bool = False,
    heat_kernel_t: npt.ArrayLike | None = None,
    heat_kernel_probes: int | None = None,
    collective_moves: int = 0,
) -> MulticanonicalResult:
    """Multicanonical sampling in Tr D^2 across the interval ``g2_range`` = (g2_a, g2_b).

    The walkers sample exp(-W(Tr D^2) - g4 Tr D^4) with a weight W that makes
    the distribution of Tr D^2 flat over the range that the canonical
    ensembles of every g2 in the interval occupy (see
    :mod:`mvl.multicanonical`), so that they cross the barrier of a
    first-order transition freely; the result reweights to any g2 of the
    interval (:func:`mvl.reweight`, :meth:`MulticanonicalResult.coexistence`).

    ``walkers``: independent walkers sharing W (default: the cores this
    process may use), in each window; ``workers``: threads running them
    (default the same; the result does not depend on it). ``windows``: the
    number of overlapping windows the range of Tr D^2 is cut into, each
    with ``walkers`` walkers of its own, neighbours sharing about
    ``overlap`` of their bins (see :mod:`mvl.multicanonical.windows`);
    1: one W over the whole range. ``comm``: an mpi4py communicator to
    spread the walkers over its ranks (walker w on rank w mod size, each
    rank running its walkers on ``workers`` threads; start the program
    under ``mpiexec``, every rank calling with the same arguments; every rank
    returns the whole result, the same bit for bit as in one process). ``start``: "identity" or "random"
    (Gaussian matrices from seeds derived from ``seed``). ``scale``: the
    starting proposal scale of the canonical chains at the ends, which tune
    it; the walkers use the geometric mean of the two tuned scales.
    ``sampler``: "metropolis" (single-entry sweeps) or "hmc" (Hybrid Monte
    Carlo under W, one trajectory of ``trajectory_steps`` steps per sweep,
    ``scale`` its starting step size). ``integrator`` (HMC only):
    "leapfrog" or "omelyan" (Omelyan's second-order minimum-norm scheme:
    two gradients a step, an energy error several times smaller);
    ``random_lengths`` (HMC only): each trajectory draws its number of
    steps uniformly from 1 .. 2 ``trajectory_steps`` - 1, which breaks the
    resonances of a fixed length. All of them sample the same weight
    exactly; which crosses the range faster per second depends on the type
    and N (measured in the validation pages).
    ``t2_range``: the range of Tr D^2 to flatten, instead of the one chosen
    from the canonical chains (which still run, for the first W and the
    scale); refused if none of their samples falls inside it.
    ``bins``, ``iteration_sweeps``, ``max_iterations``, ``flatness``,
    ``modification``, ``final_modification``: the recursion (see
    :class:`MulticanonicalParameters`); a recursion that ends without a flat
    histogram under a fixed W warns, and the run goes on with the last W;
    walkers that have not entered the range of W for 10 looks in a row
    (``EMPTY_LOOKS_WARNING``) are warned about at once (the chains at the
    interval's ends then stayed in one phase).
    ``eigenvalue_sweeps``: sweeps of eigenvalue moves, under the same W,
    after every sweep; by default 1 for the one-matrix types (1, 0) and
    (0, 1), 0 otherwise. ``collective_moves``: rounds of collective moves
    (:func:`mvl._engine.collective_moves`: the H-type trace modes and the
    dilatation D -> r D, each drawn exactly under the same W) after every
    sweep of the recursion and the production; 0 by default. ``sweeps`` (a multiple of ``measure_every``) and
    ``thermalization``: the production run under the frozen W.

    Ctrl-C stops after the current sweeps and returns what was measured,
    marked ``interrupted``. ``checkpoint``, ``checkpoint_every``, ``resume``:
    as for :func:`mvl.run_chain`; a resumed run ends as the uninterrupted one,
    bit for bit (under MPI rank 0 writes the checkpoint, and every rank
    resumes from it). Bad input raises ValueError before any sweep.

    ``heat_kernel_t``: a grid of positive t on which every measurement of
    every walker records K(t) = Tr e^{-t D^2} with K' and K'' (the result's
    ``heat_kernel``, reweighted by
    :meth:`MulticanonicalResult.reweighted_heat_kernel` and
    :meth:`MulticanonicalResult.heat_kernel_by_phase`); None records
    nothing, and the run is then the same as without the option.
    ``heat_kernel_probes``: 0 computes them from the eigenvalues of D, k >= 1
    estimates them from k stochastic Lanczos probes of each operator
    (:func:`mvl.spectral.stochastic.heat_kernel_probe_samples`, a generator
    of its own for every walker and measurement); by default the eigenvalues
    up to a side d N^2 of 256 (:data:`~mvl.multicanonical.heat_kernel.EXACT_SIDE_LIMIT`), else
    2 probes; without ``heat_kernel_t`` it is ignored. The recorded values do
    not depend on ``workers`` or ranks and are kept in checkpoints.
    """
    from .. import __version__

    saved = open_checkpoint(checkpoint, resume, KIND)
    if seed is None:
        seed = int(saved["parameters"]["seed"]) if saved is not None else secrets.randbits(32)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    par = MulticanonicalParameters(
        p=index(p), q=index(q), dim=index(dim), g2_range=(float(g2_range[0]), float(g2_range[1])), g4=float(g4),
        sweeps=index(sweeps), thermalization=index(thermalization), measure_every=index(measure_every),
        seed=index(seed), walkers=index(cores if walkers is None else walkers), start=str(start), scale=float(scale),
        bins=index(bins), iteration_sweeps=index(iteration_sweeps), max_iterations=index(max_iterations),
        flatness=float(flatness), modification=float(modification), final_modification=float(final_modification),
        range_sweeps=index(range_sweeps),
        t2_range=None if t2_range is None else (float(t2_range[0]), float(t2_range[1])),
        eigenvalue_sweeps=int(p + q == 1) if eigenvalue_sweeps is None else index(eigenvalue_sweeps),
        sampler=str(sampler), trajectory_steps=index(trajectory_steps), windows=index(windows), overlap=float(overlap),
        integrator=str(integrator), random_lengths=bool(random_lengths),
        heat_kernel_t=None if heat_kernel_t is None else tuple(float(v) for v in np.ravel(heat_kernel_t)),
        heat_kernel_probes=0 if heat_kernel_t is None else resolve_probes(
            p, q, dim, None if heat_kernel_probes is None else index(heat_kernel_probes)),
        collective_moves=index(collective_moves),
    )  # fmt: skip
    validate(par)
    threads = index(cores if workers is None else workers)
    if threads < 1:
        raise ValueError(f"workers must be at least 1, got {threads}")
    ranks = Ranks(comm, par.walkers * par.windows)
    expected = {"parameters": parameters_record(par), "library_version": _mvl.__version__, "package_version": __version__}
    keeper = prepare_checkpoint(checkpoint if ranks.rank == 0 else None, checkpoint_every,
                                saved and {k: saved[k] for k in expected}, expected)  # fmt: skip
    run = _Walk(par, threads, __version__, ranks)
    if saved is not None:
        run.restore(saved)
    # The bar is rank 0's: the other ranks run the same sweeps in step.
    bar = progress_bar(par.thermalization + par.sweeps, False if ranks.rank != 0 else progress, desc="finding W")
    with keeper, bar, StopRequest() as stop:
        return run.execute(bar, stop, keeper)


def validate(par: MulticanonicalParameters) -> None:
    """Refuse bad parameters with a ValueError, before any sweep."""

    def check(condition: bool, message: str) -> None:
        if not condition:
            raise ValueError(message)

    a, b = par.g2_range
    check(math.isfinite(a) and math.isfinite(b), f"the interval of g2 must be finite, got {par.g2_range}")
    check(a < b, f"the interval of g2 must run from a lower to a higher coupling, got ({a}, {b})")
    for g2 in (a, b):
        check_normalisable(g2, par.g4)
    _mvl.DiracOperator(par.p, par.q, par.dim)  # the type and size checks of the library
    check(par.sweeps >= 0 and par.thermalization >= 0, "sweeps and thermalization must be non-negative")
    check(par.measure_every >= 1, f"measure_every must be at least 1, got {par.measure_every}")
    check(par.sweeps % par.measure_every == 0,
          f"sweeps ({par.sweeps}) must be a multiple of measure_every ({par.measure_every})")  # fmt: skip
    check(0 <= par.seed < SEED_LIMIT, f"seed must lie in 0 .. {SEED_LIMIT - 1}, got {par.seed}")
    check(par.walkers >= 1, f"walkers must be at least 1, got {par.walkers}")
    check(par.start in ("identity", "random"), f"start must be 'identity' or 'random', got {par.start!r}")
    check(math.isfinite(par.scale) and par.scale > 0, f"scale must be positive, got {par.scale}")
    check(par.bins >= 3, f"bins must be at least 3, got {par.bins}")
    check(par.windows >= 1, f"windows must be at least 1, got {par.windows}")
    check(0.0 < par.overlap < 1.0, f"overlap must lie strictly between 0 and 1, got {par.overlap}")
    layout(par.bins, par.windows, par.overlap)  # refuses windows that do not overlap
    check(par.iteration_sweeps >= 1 and par.max_iterations >= 1,
          "iteration_sweeps and max_iterations must be at least 1")  # fmt: skip
    check(0.0 < par.flatness < 1.0, f"flatness must lie strictly between 0 and 1, got {par.flatness}")
    check(0.0 < par.final_modification <= par.modification < math.inf,
          f"the modifications must satisfy 0 < final_modification <= modification, got {par.final_modification} "
          f"and {par.modification}")  # fmt: skip
    check(par.range_sweeps >= 20, f"range_sweeps must be at least 20, got {par.range_sweeps}")
    if par.t2_range is not None:
        low, high = par.t2_range
        check(math.isfinite(low) and math.isfinite(high) and low < high,
              f"t2_range must run from a lower to a higher finite Tr D^2, got {par.t2_range}")  # fmt: skip
        check(high > 0.0, f"t2_range {par.t2_range} covers no sample: Tr D^2 is never negative")
    check_eigenvalue_sweeps(par.p, par.q, par.eigenvalue_sweeps)
    check_collective_moves(par.p, par.q, par.dim, par.g4, par.collective_moves)
    check_sampler(par.sampler, par.trajectory_steps)
    check(par.integrator in INTEGRATORS, f"integrator must be one of {', '.join(INTEGRATORS)}, got {par.integrator!r}")
    check(par.sampler == "hmc" or (par.integrator == "leapfrog" and not par.random_lengths),
          "integrator and random_lengths choose the trajectories of sampler='hmc'")  # fmt: skip
    if par.heat_kernel_t is not None:
        t = np.asarray(par.heat_kernel_t)
        check(t.size > 0 and bool(np.all(np.isfinite(t) & (t > 0))),
              f"heat_kernel_t must be a non-empty grid of finite positive scales, got {par.heat_kernel_t}")  # fmt: skip
    check(par.heat_kernel_probes >= 0, f"heat_kernel_probes must be 0 (eigenvalues) or a number of probes, got "
          f"{par.heat_kernel_probes}")  # fmt: skip


def parameters_record(par: MulticanonicalParameters) -> dict[str, Any]:
    record = asdict(par)
    record["g2_range"] = list(par.g2_range)
    record["t2_range"] = [] if par.t2_range is None else list(par.t2_range)
    record["heat_kernel_t"] = [] if par.heat_kernel_t is None else list(par.heat_kernel_t)
    return record


STAGES = ("range", "recursion", "thermalise", "measure", "done")


class _Walk:
    """The walkers of one run, their samplers and the books of the recursion.

    Walker w starts in window w // walkers (chain w mod walkers);
    ``place[j, c]`` is the walker of chain c in window j. Operators and
    samplers exist for this rank's walkers only; the sweeps' numbers of all
    walkers reach every rank."""

    def __init__(self, par: MulticanonicalParameters, threads: int, package_version: str, ranks: Ranks) -> None:
        self.par, self.threads, self.package_version, self.ranks = par, threads, package_version, ranks
        total = self.total = par.walkers * par.windows
        children = np.random.SeedSequence(par.seed).spawn(2 * total + 4)  # the first 2 total + 3 as ever
        words = [int(child.generate_state(1, np.uint32)[0]) for child in children]
        self.walker_seeds, self.end_seeds = words[:total], words[total : total + 2]
        self.exchange_seed, self.probe_seed = words[2 * total + 2], words[2 * total + 3]
        self.local = ranks.local
        self.operators = {w: _mvl.DiracOperator(par.p, par.q, par.dim) for w in self.local}
        if par.start == "random":
            for w in self.local:
                _engine.randomize(self.operators[w], words[total + 2 + w])
        self.spans = layout(par.bins, par.windows, par.overlap)
        self.place: npt.NDArray[np.int64] = np.arange(total, dtype=np.int64).reshape(par.windows, par.walkers)
        self.stage = "range"
        self.samplers: dict[int, Any] = {}
        self.assigned: dict[int, WeightTable] = {}  # the weight each local sampler holds
        self.recursions: list[Recursion] = []
        self.scale_used = math.nan
        self.steps: WalkerSteps | None = None  # HMC walkers only
        self.range_means = (math.nan, math.nan)
        self.swept = 0  # sweeps of the production (thermalisation included)
        self.exchanges = 0  # rounds of exchanges between windows so far
        self.swap_attempts: npt.NDArray[np.int64] = np.zeros(par.windows - 1, dtype=np.int64)  # in the production
        self.swap_accepted: npt.NDArray[np.int64] = np.zeros(par.windows - 1, dtype=np.int64)
        self.accepted: npt.NDArray[np.float64] = np.zeros(total)  # acceptance summed since the last measurement
        self.series: dict[str, list[list[float]]] = {name: [] for name in ("trace_d2", "trace_d4", "acceptance", "order",
                                                                           "window")}  # fmt: skip
        self.heat_kernel_t = None if par.heat_kernel_t is None else np.asarray(par.heat_kernel_t, dtype=np.float64)
        self.heat_kernel: list[npt.NDArray[np.float64]] = []  # per measurement: (walkers, 3, t)
        self.measuring: ThreadPoolExecutor | None = None  # the threads of the heat kernel, while the run runs
        self.elapsed_before = 0.0
        self.warned_outside = False  # that the walkers stay outside the range of W

    # -- the stages --------------------------------------------------------

    def execute(self, bar: tqdm[Any], stop: StopRequest, keeper: Checkpointer) -> MulticanonicalResult:
        started = time.perf_counter()
        if self.stage == "range":
            self._choose_range(stop)
        bar.update(self.swept)
        # The threads that measure the heat kernel start at its first measurement, if any.
        with ThreadPoolExecutor(max_workers=max(1, min(self.threads, len(self.local)))) as self.measuring:
            while self.stage not in ("done",) and not stop.agreed(self.ranks.comm):
                if self.stage == "recursion":
                    self._recursion_sweep(bar)
                else:
                    self._production_sweep(bar)
                if self._agreed(keeper.due()):
                    self._save(keeper, started)
        if self.stage != "range":
            self._save(keeper, started)
        return self._result(self.elapsed_before + time.perf_counter() - started)

    def _agreed(self, due: bool) -> bool:
        """Rank 0's clock decides when every rank takes part in a checkpoint."""
        return due if self.ranks.comm is None else bool(self.ranks.comm.bcast(due, root=0))

    def _save(self, keeper: Checkpointer, started: float) -> None:
        if self.ranks.comm is None:
            keeper.save(lambda: self.state(started))
        else:
            fields = self.state(started)  # collective: every rank sends its walkers
            keeper.save(lambda: fields)

    def _choose_range(self, stop: StopRequest) -> None:
        par = self.par
        ends = []
        for g2, seed in zip(par.g2_range, self.end_seeds):
            chain = run_chain(par.p, par.q, par.dim, g2, par.g4, sweeps=par.range_sweeps, thermalization=par.range_sweeps,
                              scale=par.scale, tune=True, tune_interval=max(1, par.range_sweeps // 20), seed=seed,
                              sampler=par.sampler, trajectory_steps=par.trajectory_steps,
                              eigenvalue_sweeps=par.eigenvalue_sweeps, progress=False)  # fmt: skip
            if chain.interrupted:
                stop.requested = True
                return
            ends.append(chain)
        strong, weak = ends  # g2_a: large Tr D^2; g2_b: small
        low = float(np.quantile(weak.trace_d2, RANGE_QUANTILES[0]))
        high = float(np.quantile(strong.trace_d2, RANGE_QUANTILES[1]))
        if par.t2_range is not None:
            low, high = par.t2_range
            seen = np.concatenate([strong.trace_d2, weak.trace_d2])
            if not np.any((seen >= low) & (seen <= high)):
                raise ValueError(f"t2_range {par.t2_range} covers no sample of the canonical chains at the interval's "
                                 f"ends (Tr D^2 from {seen.min():.6g} to {seen.max():.6g})")  # fmt: skip
        if not high > low:
            raise ValueError(f"the canonical chains at the interval's ends give no range of Tr D^2 ({low} .. {high})")
        self.range_means = (float(strong.trace_d2.mean()), float(weak.trace_d2.mean()))
        weight = initial_weight(low, high, par.bins, par.g2_range[0], par.g2_range[1], self.range_means[1], self.range_means[0])
        self.recursions = [Recursion(par, piece(weight, span, par.bins)) for span in self.spans]
        self.scale_used = float(math.sqrt(strong.scale_used * weak.scale_used))
        if par.sampler == "hmc":
            self.steps = WalkerSteps(np.full(self.total, self.scale_used))
        self.samplers = {w: self._sampler(self.recursions[self._window(w)].weight, self.walker_seeds[w]) for w in self.local}
        self.assigned = {w: self.recursions[self._window(w)].weight for w in self.local}
        self.stage = "recursion"

    def _window(self, walker: int) -> int:
        return int(np.nonzero(self.place == walker)[0][0])

    def _sampler(self, weight: WeightTable, seed: int) -> Any:
        hmc = self.par.sampler == "hmc"
        # The walkers' products (gradient) are kept between their one-sweep calls.
        return _engine.Multicanonical(weight.t_first, weight.t_last, weight.values, weight.slope_below,
                                      weight.slope_above, self.par.g4, self.scale_used, 1, seed,
                                      self.par.trajectory_steps if hmc else 0, HMC_JITTER if hmc else 0.0,
                                      integrator=self.par.integrator, random_lengths=self.par.random_lengths,
                                      keep_products=True)  # fmt: skip

    def _sweep(self, skewness: bool = False) -> tuple[list[float], list[float], list[float], list[float]]:
        """One sweep of every walker (with its eigenvalue moves); the numbers of all walkers, in walker order."""
        rates, t2, t4, s3 = _engine.update_replicas([self.samplers[w] for w in self.local],
                                                    [self.operators[w] for w in self.local], self.threads,
                                                    self.par.eigenvalue_sweeps, skewness,
                                                    self.par.collective_moves)  # fmt: skip
        if self.ranks.comm is None:
            return rates, t2, t4, s3
        shared = self.ranks.share({w: tuple(values) for w, *values in zip(self.local, rates, t2, t4, s3)})
        rates, t2, t4, s3 = ([shared[w][k] for w in range(self.total)] for k in range(4))
        return rates, t2, t4, s3

    def _assign_weights(self) -> None:
        """Give every local sampler the current W of its window (where it changed)."""
        for j, walkers in enumerate(self.place):
            weight = self.recursions[j].weight
            for w in walkers:
                if w in self.samplers and self.assigned[w] is not weight:
                    self.samplers[w].set_weight(weight.t_first, weight.t_last, weight.values, weight.slope_below,
                                                weight.slope_above)  # fmt: skip
                    self.assigned[w] = weight

    def _exchange(self, t2: list[float]) -> None:
        """One round of exchanges between neighbouring windows (none with one window)."""
        par = self.par
        if par.windows == 1:
            return
        uniforms = np.random.default_rng([self.exchange_seed, self.exchanges]).random((par.windows - 1, par.walkers))
        parity = self.exchanges % 2
        pieces = [recursion.weight for recursion in self.recursions]
        self.place, accepted = swap_windows(pieces, self.place, np.asarray(t2, dtype=np.float64), parity, uniforms)
        self.exchanges += 1
        if self.stage != "recursion":
            self.swap_attempts[parity::2] += par.walkers
            self.swap_accepted += accepted
        self._assign_weights()

    def _recursion_sweep(self, bar: tqdm[Any]) -> None:
        rates, t2, _, _ = self._sweep()
        if self.steps is not None and self.steps.record(rates):
            self._set_steps()
        first = self.recursions[0]
        looks = [recursion.looks for recursion in self.recursions]
        for j, recursion in enumerate(self.recursions):
            if not recursion.frozen:
                recursion.step([t2[w] for w in self.place[j]])
        self._exchange(t2)
        self._assign_weights()
        if any(recursion.looks > before for recursion, before in zip(self.recursions, looks)):
            self._warn_if_outside(t2)
        if first.looks > looks[0]:
            bar.set_postfix(iteration=first.looks, lnf=f"{first.history['modification'][-1]:.3g}",
                            flatness=f"{first.history['flatness'][-1]:.2f}", refresh=False)  # fmt: skip
        if all(recursion.frozen for recursion in self.recursions):
            self._freeze(bar)

    def _warn_if_outside(self, t2: list[float]) -> None:
        """Warn once, as soon as a window's walkers have missed its range for
        EMPTY_LOOKS_WARNING looks in a row, rather than only when the recursion
        gives up: the canonical chains at the interval's ends then stayed in
        one phase, and W covers only that phase's Tr D^2."""
        if self.warned_outside:
            return
        for j, recursion in enumerate(self.recursions):
            if recursion.empty_looks >= EMPTY_LOOKS_WARNING:
                weight, mine = recursion.weight, [t2[w] for w in self.place[j]]
                strong, weak = self.range_means
                self.warned_outside = True
                if self.ranks.rank == 0:
                    warnings.warn(
                        f"the walkers of window {j} have not entered the range of W (Tr D^2 from "
                        f"{weight.t_first:.6g} to {weight.t_last:.6g}) in {EMPTY_LOOKS_WARNING} looks of the "
                        f"recursion (their Tr D^2 now from {min(mine):.6g} to {max(mine):.6g}): the canonical chains "
                        f"at the interval's ends (mean Tr D^2 {strong:.6g} at g2_a, {weak:.6g} at g2_b) may have "
                        "stayed in one phase; widen the interval so that its ends lie in different phases, or give "
                        "t2_range",
                        TunnellingWarning, stacklevel=2)  # fmt: skip
                return

    def _set_steps(self) -> None:
        assert self.steps is not None
        for w, sampler in self.samplers.items():
            _engine.set_settings(sampler, math.nan, self.par.g4, float(self.steps.steps[w]), 1)

    def _freeze(self, bar: tqdm[Any]) -> None:
        if self.steps is not None:
            self.scale_used = self.steps.mean()
        self.stage = "thermalise" if self.par.thermalization else "measure"
        bar.set_description("thermalising" if self.par.thermalization else "measuring")
        self._skip_to_done_if_nothing_to_measure()

    def _production_sweep(self, bar: tqdm[Any]) -> None:
        par = self.par
        measuring = self.stage == "measure" and (self.swept + 1 - par.thermalization) % par.measure_every == 0
        rates, t2, t4, s3 = self._sweep(skewness=measuring and (par.p + par.q) % 2 == 1)
        windows = np.argsort(self.place.ravel()) // par.walkers  # the window of each walker in this sweep
        self._exchange(t2)
        self.swept += 1
        bar.update(1)
        self.accepted += rates
        if self.stage == "thermalise":
            if self.swept == par.thermalization:
                self.stage, self.accepted = "measure", np.zeros(self.total)
                bar.set_description("measuring")
                self._skip_to_done_if_nothing_to_measure()
            return
        if measuring:
            if self.heat_kernel_t is not None:
                self.heat_kernel.append(self._measure_heat_kernel(self.heat_kernel_t))
            for name, values in (("trace_d2", t2), ("trace_d4", t4), ("acceptance", self.accepted / par.measure_every),
                                 ("order", s3), ("window", windows)):  # fmt: skip
                self.series[name].append(list(values))
            self.accepted = np.zeros(self.total)
            if len(self.series["trace_d2"]) == par.measurements:
                self.stage = "done"

    def _measure_heat_kernel(self, t: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        """The heat-kernel sums of every walker's operator, shape (walkers, 3, t), in walker order.

        Each local walker is measured on a thread of ``measuring`` (the engine
        releases the interpreter there); its probes, if any, come from a generator
        keyed by the run, the walker and the measurement, so the values do
        not depend on the threads, the ranks or a resume."""
        assert self.measuring is not None
        probes, measurement = self.par.heat_kernel_probes, len(self.heat_kernel)

        def of(w: int) -> npt.NDArray[np.float64]:
            return measure_heat_kernel(self.operators[w], t, probes, (self.probe_seed, w, measurement))

        measured = dict(zip(self.local, self.measuring.map(of, self.local)))
        every = self.ranks.collect(measured)
        return np.array([every[w] for w in range(self.total)], dtype=np.float64)

    def _skip_to_done_if_nothing_to_measure(self) -> None:
        if self.stage == "measure" and self.par.measurements == 0:
            self.stage = "done"

    # -- results and checkpoints -------------------------------------------

    def _result(self, elapsed: float) -> MulticanonicalResult:
        par = self.par
        pieces = [recursion.weight for recursion in self.recursions]
        weight = WeightTable(0.0, 1.0, np.zeros(2), 0.0, 0.0)
        weight_error: npt.NDArray[np.float64] = np.zeros(0, dtype=np.float64)
        if len(pieces) == 1:
            weight = pieces[0]
        elif pieces:
            weight, weight_error = join(pieces, self.spans, (pieces[0].slope_below, pieces[-1].slope_above))
        history: dict[str, list[Any]] = {name: [] for name in ("flatness", "histograms", "weights", "modification")}
        looked_in: list[int] = []
        for j, recursion in enumerate(self.recursions):
            for name in history:
                history[name].extend(recursion.history[name])
            looked_in.extend([j] * recursion.looks)
        width = pieces[0].values.size if pieces else par.bins

        def walker_major(name: str) -> npt.NDArray[np.float64]:
            return np.array(self.series[name], dtype=np.float64).reshape(-1, self.total).T.copy()

        result = MulticanonicalResult(
            parameters=par, weight=weight, scale_used=self.scale_used, range_means=self.range_means,
            iteration_flatness=np.array(history["flatness"], dtype=np.float64),
            iteration_histograms=np.array(history["histograms"], dtype=np.float64).reshape(-1, width),
            iteration_weights=np.array(history["weights"], dtype=np.float64).reshape(-1, width),
            iteration_modification=np.array(history["modification"], dtype=np.float64),
            converged=bool(self.recursions) and all(r.converged for r in self.recursions),
            trace_d2=walker_major("trace_d2"), trace_d4=walker_major("trace_d4"),
            acceptance=walker_major("acceptance"),
            order_parameter=walker_major("order") if (par.p + par.q) % 2 else None,
            heat_kernel=self._heat_kernel_walker_major(),
            interrupted=self.stage != "done", elapsed=elapsed, package_version=self.package_version,
        )  # fmt: skip
        if par.windows > 1:
            result.window_weights = tuple(pieces)
            result.weight_error = weight_error
            result.iteration_window = np.array(looked_in, dtype=np.int64)
            result.window = walker_major("window").astype(np.int64)
            result.swap_attempts, result.swap_accepted = self.swap_attempts.copy(), self.swap_accepted.copy()
        result.warnings = run_warnings(result, emit=self.ranks.rank == 0)
        return result

    def _heat_kernel_walker_major(self) -> npt.NDArray[np.float64] | None:
        if self.heat_kernel_t is None:
            return None
        return np.swapaxes(self._heat_kernel_rows(), 0, 1).copy()

    def _heat_kernel_rows(self) -> npt.NDArray[np.float64]:
        """The recorded sums, shape (measurements, walkers, 3, t)."""
        assert self.heat_kernel_t is not None
        shape = (len(self.heat_kernel), self.total, SUMS, self.heat_kernel_t.size)
        return np.array(self.heat_kernel, dtype=np.float64).reshape(shape)

    def state(self, started: float) -> dict[str, Any]:
        """The whole run; under MPI collective (rank 0 gathers the walkers)."""
        operators = {w: operator_state(d) for w, d in self.operators.items()}
        generators = {w: _engine.get_generator_state(s) for w, s in self.samplers.items()}
        if self.ranks.comm is not None:
            operators, generators = self.ranks.collect(operators), self.ranks.collect(generators)
        recursions = {}
        for j, recursion in enumerate(self.recursions):
            recursions.update({(f"window{j}_" if j else "") + key: value for key, value in recursion.state().items()})
        return {
            "kind": KIND, "parameters": parameters_record(self.par), "library_version": _mvl.__version__,
            "package_version": self.package_version, "stage": self.stage, "scale_used": self.scale_used,
            "range_means": list(self.range_means), **recursions,
            **(self.steps.state() if self.steps is not None else {}),
            "swept": self.swept, "accepted": self.accepted, "place": self.place, "exchanges": self.exchanges,
            "swap_attempts": self.swap_attempts, "swap_accepted": self.swap_accepted,
            **{f"series_{name}": np.array(values, dtype=np.float64).reshape(-1, self.total)
               for name, values in self.series.items()},
            "operators": np.array([operators[w] for w in range(self.total)]),
            "generators": np.array([generators[w] for w in range(self.total)], dtype=np.uint64),
            "elapsed": self.elapsed_before + time.perf_counter() - started,
            **({"heat_kernel": self._heat_kernel_rows()} if self.heat_kernel_t is not None else {}),
        }  # fmt: skip

    def restore(self, saved: dict[str, Any]) -> None:
        """Continue from a checkpoint made by :meth:`state`."""
        self.recursions = [Recursion.restore(self.par, saved if j == 0 else
                                             {k[len(f"window{j}_"):]: v for k, v in saved.items()
                                              if k.startswith(f"window{j}_")})
                           for j in range(self.par.windows)]  # fmt: skip
        self.stage, self.scale_used = str(saved["stage"]), float(saved["scale_used"])
        self.range_means = (float(saved["range_means"][0]), float(saved["range_means"][1]))
        self.swept, self.exchanges = int(saved["swept"]), int(saved["exchanges"])
        self.place = np.asarray(saved["place"], dtype=np.int64).copy()
        self.swap_attempts = np.asarray(saved["swap_attempts"], dtype=np.int64).copy()
        self.swap_accepted = np.asarray(saved["swap_accepted"], dtype=np.int64).copy()
        self.accepted = np.asarray(saved["accepted"], dtype=np.float64)
        self.series = {name: [list(row) for row in saved[f"series_{name}"]] for name in self.series}
        if self.heat_kernel_t is not None:
            self.heat_kernel = list(np.asarray(saved["heat_kernel"], dtype=np.float64))
        for w in self.local:
            restore_operator(self.operators[w], saved["operators"][w])
            weight = self.recursions[self._window(w)].weight
            self.samplers[w], self.assigned[w] = self._sampler(weight, 0), weight
            _engine.set_generator_state(self.samplers[w], [int(word) for word in saved["generators"][w]])
        if self.par.sampler == "hmc":
            self.steps = WalkerSteps.restore(saved)
            self._set_steps()
        self.elapsed_before = float(saved["elapsed"])
