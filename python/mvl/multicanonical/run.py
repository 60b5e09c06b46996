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

Every walker has its own operator and generator, seeded from the root seed,
and the walkers' sweeps run on worker threads; W changes only between
sweeps, from the walkers' values taken in walker order, so the run is the
same bit for bit for any number of workers. The run stops between calls on Ctrl-C and keeps
checkpoints from which it continues exactly.
"""

from __future__ import annotations

import math
import os
import secrets
import time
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
from ..chain.samplers import HMC_JITTER, check_eigenvalue_sweeps, check_sampler
from ..io.checkpoint import Checkpointer, open_checkpoint, prepare_checkpoint
from ..io.state import operator_state, restore_operator
from .diagnostics import run_warnings
from .result import MulticanonicalParameters, MulticanonicalResult
from .recursion import Recursion
from .step_size import WalkerSteps
from .weight import WeightTable, initial_weight

__all__ = ["run_multicanonical"]

KIND = "mvl.multicanonical"
# Quantiles of Tr D^2 at the interval's ends that bound the range to flatten.
RANGE_QUANTILES = (0.002, 0.998)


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
    bins: int = 40,
    iteration_sweeps: int = 200,
    max_iterations: int = 500,
    flatness: float = 0.5,
    modification: float = 0.2,
    final_modification: float = 0.01,
    range_sweeps: int = 2000,
    t2_range: tuple[float, float] | None = None,
    eigenvalue_sweeps: int | None = None,
    workers: int | None = None,
    progress: bool | None = None,
    checkpoint: str | os.PathLike[str] | None = None,
    checkpoint_every: float = 60.0,
    resume: bool = False,
) -> MulticanonicalResult:
    """Multicanonical sampling in Tr D^2 across the interval ``g2_range`` = (g2_a, g2_b).

    The walkers sample exp(-W(Tr D^2) - g4 Tr D^4) with a weight W that makes
    the distribution of Tr D^2 flat over the range that the canonical
    ensembles of every g2 in the interval occupy (see
    :mod:`mvl.multicanonical`), so that they cross the barrier of a
    first-order transition freely; the result reweights to any g2 of the
    interval (:func:`mvl.reweight`, :meth:`MulticanonicalResult.coexistence`).

    ``walkers``: independent walkers sharing W (default: the cores this
    process may use); ``workers``: threads running them (default the same;
    the result does not depend on it). ``start``: "identity" or "random"
    (Gaussian matrices from seeds derived from ``seed``). ``scale``: the
    starting proposal scale of the canonical chains at the ends, which tune
    it; the walkers use the geometric mean of the two tuned scales.
    ``sampler``: "metropolis" (single-entry sweeps) or "hmc" (Hybrid Monte
    Carlo under W, one trajectory of ``trajectory_steps`` leapfrog steps per
    sweep, ``scale`` its starting step size). Both sample the same
    weight exactly; which crosses the range faster per second depends on
    the type and N.
    ``t2_range``: the range of Tr D^2 to flatten, instead of the one chosen
    from the canonical chains (which still run, for the first W and the
    scale); refused if none of their samples falls inside it.
    ``bins``, ``iteration_sweeps``, ``max_iterations``, ``flatness``,
    ``modification``, ``final_modification``: the recursion (see
    :class:`MulticanonicalParameters`); a recursion that ends without a flat
    histogram under a fixed W warns, and the run goes on with the last W.
    ``eigenvalue_sweeps``: sweeps of eigenvalue moves, under the same W,
    after every sweep; by default 1 for the one-matrix types (1, 0) and
    (0, 1), 0 otherwise. ``sweeps`` (a multiple of ``measure_every``) and
    ``thermalization``: the production run under the frozen W.

    Ctrl-C stops after the current sweeps and returns what was measured,
    marked ``interrupted``. ``checkpoint``, ``checkpoint_every``, ``resume``:
    as for :func:`mvl.run_chain`; a resumed run ends as the uninterrupted one,
    bit for bit. Bad input raises ValueError before any sweep.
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
        sampler=str(sampler), trajectory_steps=index(trajectory_steps),
    )  # fmt: skip
    validate(par)
    threads = index(cores if workers is None else workers)
    if threads < 1:
        raise ValueError(f"workers must be at least 1, got {threads}")
    expected = {"parameters": parameters_record(par), "library_version": _mvl.__version__, "package_version": __version__}
    keeper = prepare_checkpoint(checkpoint, checkpoint_every, saved and {k: saved[k] for k in expected}, expected)
    run = _Walk(par, threads, __version__)
    if saved is not None:
        run.restore(saved)
    bar = progress_bar(par.thermalization + par.sweeps, progress, desc="finding W")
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
    check_sampler(par.sampler, par.trajectory_steps)


def parameters_record(par: MulticanonicalParameters) -> dict[str, Any]:
    record = asdict(par)
    record["g2_range"] = list(par.g2_range)
    record["t2_range"] = [] if par.t2_range is None else list(par.t2_range)
    return record


STAGES = ("range", "recursion", "thermalise", "measure", "done")


class _Walk:
    """The walkers of one run, their samplers and the books of the recursion."""

    def __init__(self, par: MulticanonicalParameters, threads: int, package_version: str) -> None:
        self.par, self.threads, self.package_version = par, threads, package_version
        children = np.random.SeedSequence(par.seed).spawn(2 * par.walkers + 2)
        words = [int(child.generate_state(1, np.uint32)[0]) for child in children]
        self.walker_seeds, self.end_seeds = words[: par.walkers], words[par.walkers : par.walkers + 2]
        self.operators = [_mvl.DiracOperator(par.p, par.q, par.dim) for _ in range(par.walkers)]
        if par.start == "random":
            for dirac, word in zip(self.operators, words[par.walkers + 2 :]):
                _engine.randomize(dirac, word)
        self.stage = "range"
        self.samplers: list[Any] = []
        self.recursion: Recursion | None = None
        self.scale_used = math.nan
        self.steps: WalkerSteps | None = None  # HMC walkers only
        self.range_means = (math.nan, math.nan)
        self.swept = 0  # sweeps of the production (thermalisation included)
        self.accepted: npt.NDArray[np.float64] = np.zeros(par.walkers)  # acceptance summed since the last measurement
        self.series: dict[str, list[list[float]]] = {name: [] for name in ("trace_d2", "trace_d4", "acceptance", "order")}
        self.elapsed_before = 0.0

    # -- the stages --------------------------------------------------------

    def execute(self, bar: tqdm[Any], stop: StopRequest, keeper: Checkpointer) -> MulticanonicalResult:
        started = time.perf_counter()
        if self.stage == "range":
            self._choose_range(stop)
        bar.update(self.swept)
        while self.stage not in ("done",) and not stop.requested:
            if self.stage == "recursion":
                self._recursion_sweep(bar)
            else:
                self._production_sweep(bar)
            if keeper.due():
                keeper.save(lambda: self.state(started))
        if self.stage != "range":
            keeper.save(lambda: self.state(started))
        return self._result(self.elapsed_before + time.perf_counter() - started)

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
        self.recursion = Recursion(par, weight)
        self.scale_used = float(math.sqrt(strong.scale_used * weak.scale_used))
        if par.sampler == "hmc":
            self.steps = WalkerSteps(np.full(par.walkers, self.scale_used))
        self.samplers = [self._sampler(weight, seed) for seed in self.walker_seeds]
        self.stage = "recursion"

    def _sampler(self, weight: WeightTable, seed: int) -> Any:
        hmc = self.par.sampler == "hmc"
        # The walkers' products (gradient) are kept between their one-sweep calls.
        return _engine.Multicanonical(weight.t_first, weight.t_last, weight.values, weight.slope_below,
                                      weight.slope_above, self.par.g4, self.scale_used, 1, seed,
                                      self.par.trajectory_steps if hmc else 0, HMC_JITTER if hmc else 0.0,
                                      keep_products=True)  # fmt: skip

    def _sweep(self, skewness: bool = False) -> tuple[list[float], list[float], list[float], list[float]]:
        """One sweep of every walker (with its eigenvalue moves)."""
        rates, t2, t4, s3 = _engine.update_replicas(self.samplers, self.operators, self.threads,
                                                    self.par.eigenvalue_sweeps, skewness)  # fmt: skip
        return rates, t2, t4, s3

    def _recursion_sweep(self, bar: tqdm[Any]) -> None:
        assert self.recursion is not None
        recursion = self.recursion
        rates, t2, _, _ = self._sweep()
        if self.steps is not None and self.steps.record(rates):
            self._set_steps()
        looks = recursion.looks
        if recursion.step(t2):
            weight = recursion.weight
            for sampler in self.samplers:
                sampler.set_weight(weight.t_first, weight.t_last, weight.values, weight.slope_below, weight.slope_above)
        if recursion.looks > looks:
            bar.set_postfix(iteration=recursion.looks, lnf=f"{recursion.history['modification'][-1]:.3g}",
                            flatness=f"{recursion.history['flatness'][-1]:.2f}", refresh=False)  # fmt: skip
        if recursion.frozen:
            self._freeze(bar)

    def _set_steps(self) -> None:
        assert self.steps is not None
        for sampler, step in zip(self.samplers, self.steps.steps):
            _engine.set_settings(sampler, math.nan, self.par.g4, float(step), 1)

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
        self.swept += 1
        bar.update(1)
        self.accepted += rates
        if self.stage == "thermalise":
            if self.swept == par.thermalization:
                self.stage, self.accepted = "measure", np.zeros(par.walkers)
                bar.set_description("measuring")
                self._skip_to_done_if_nothing_to_measure()
            return
        if measuring:
            for name, values in (("trace_d2", t2), ("trace_d4", t4), ("acceptance", self.accepted / par.measure_every),
                                 ("order", s3)):  # fmt: skip
                self.series[name].append(list(values))
            self.accepted = np.zeros(par.walkers)
            if len(self.series["trace_d2"]) == par.measurements:
                self.stage = "done"

    def _skip_to_done_if_nothing_to_measure(self) -> None:
        if self.stage == "measure" and self.par.measurements == 0:
            self.stage = "done"

    # -- results and checkpoints -------------------------------------------

    def _result(self, elapsed: float) -> MulticanonicalResult:
        par = self.par
        recursion = self.recursion
        weight = recursion.weight if recursion is not None else WeightTable(0.0, 1.0, np.zeros(2), 0.0, 0.0)
        history = recursion.history if recursion is not None else {name: [] for name in ("flatness", "histograms",
                                                                                          "weights", "modification")}

        def walker_major(name: str) -> npt.NDArray[np.float64]:
            return np.array(self.series[name], dtype=np.float64).reshape(-1, par.walkers).T.copy()

        result = MulticanonicalResult(
            parameters=par, weight=weight, scale_used=self.scale_used, range_means=self.range_means,
            iteration_flatness=np.array(history["flatness"], dtype=np.float64),
            iteration_histograms=np.array(history["histograms"], dtype=np.float64).reshape(-1, par.bins),
            iteration_weights=np.array(history["weights"], dtype=np.float64).reshape(-1, par.bins),
            iteration_modification=np.array(history["modification"], dtype=np.float64),
            converged=recursion is not None and recursion.converged, trace_d2=walker_major("trace_d2"), trace_d4=walker_major("trace_d4"),
            acceptance=walker_major("acceptance"),
            order_parameter=walker_major("order") if (par.p + par.q) % 2 else None,
            interrupted=self.stage != "done", elapsed=elapsed, package_version=self.package_version,
        )  # fmt: skip
        result.warnings = run_warnings(result)
        return result

    def state(self, started: float) -> dict[str, Any]:
        assert self.recursion is not None
        return {
            "kind": KIND, "parameters": parameters_record(self.par), "library_version": _mvl.__version__,
            "package_version": self.package_version, "stage": self.stage, "scale_used": self.scale_used,
            "range_means": list(self.range_means), **self.recursion.state(),
            **(self.steps.state() if self.steps is not None else {}),
            "swept": self.swept, "accepted": self.accepted,
            **{f"series_{name}": np.array(values, dtype=np.float64).reshape(-1, self.par.walkers)
               for name, values in self.series.items()},
            "operators": np.array([operator_state(d) for d in self.operators]),
            "generators": np.array([_engine.get_generator_state(s) for s in self.samplers], dtype=np.uint64),
            "elapsed": self.elapsed_before + time.perf_counter() - started,
        }  # fmt: skip

    def restore(self, saved: dict[str, Any]) -> None:
        """Continue from a checkpoint made by :meth:`state`."""
        self.recursion = Recursion.restore(self.par, saved)
        weight = self.recursion.weight
        self.stage, self.scale_used = str(saved["stage"]), float(saved["scale_used"])
        self.range_means = (float(saved["range_means"][0]), float(saved["range_means"][1]))
        self.swept = int(saved["swept"])
        self.accepted = np.asarray(saved["accepted"], dtype=np.float64)
        self.series = {name: [list(row) for row in saved[f"series_{name}"]] for name in self.series}
        for dirac, matrices in zip(self.operators, saved["operators"]):
            restore_operator(dirac, matrices)
        self.samplers = [self._sampler(weight, 0) for _ in range(self.par.walkers)]
        for sampler, words in zip(self.samplers, saved["generators"]):
            _engine.set_generator_state(sampler, [int(w) for w in words])
        if self.par.sampler == "hmc":
            self.steps = WalkerSteps.restore(saved)
            self._set_steps()
        self.elapsed_before = float(saved["elapsed"])
