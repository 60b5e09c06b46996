"""The run of the walkers through its stages, its result and its checkpoints.

The stages follow each other in ``STAGES`` (:mod:`mvl.multicanonical.walkers`): the range
(:mod:`.range_chains`), the recursion (:mod:`.recursion_stage`), the
thermalisation and the measurements (:mod:`.production`). The run stops
between sweeps on Ctrl-C and keeps checkpoints from which it continues
exactly.
"""

from __future__ import annotations

import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import asdict
from typing import Any

import numpy as np
import numpy.typing as npt
from tqdm import tqdm

import _mvl

from .. import _engine
from ..chain.interruption import StopRequest
from ..io.checkpoint import Checkpointer
from ..io.state import operator_state, restore_operator
from .diagnostics import run_warnings
from .heat_kernel import SUMS
from .production import ProductionStage
from .range_chains import choose_range
from .recursion import Recursion
from .recursion_stage import RecursionStage
from .result import MulticanonicalParameters, MulticanonicalResult
from .step_size import WalkerSteps
from .walkers import SECTOR_SERIES
from .weight import WeightTable, initial_weight
from .windows import join, piece

__all__ = ["KIND", "Walk", "parameters_record"]

KIND = "mvl.multicanonical"


def parameters_record(par: MulticanonicalParameters) -> dict[str, Any]:
    """The parameters as a checkpoint keeps them (no None, lists for tuples)."""
    record = asdict(par)
    record["g2_range"] = list(par.g2_range)
    record["t2_range"] = [] if par.t2_range is None else list(par.t2_range)
    record["heat_kernel_t"] = [] if par.heat_kernel_t is None else list(par.heat_kernel_t)
    # As checkpoints from before these parameters existed record them while
    # they are 0: not at all.
    for name in ("collective_moves", "fermions"):
        if not record[name]:
            del record[name]
    if record["fermion_method"] == "dense":
        del record["fermion_method"]
    return record


class Walk(RecursionStage, ProductionStage):
    """A whole run: its stages in turn, then its result; its checkpoints."""

    # -- the stages --------------------------------------------------------

    def execute(self, bar: tqdm[Any], stop: StopRequest, keeper: Checkpointer) -> MulticanonicalResult:
        started = time.perf_counter()
        self.stop, self.keeper = stop, keeper
        if self.stage == "range":
            self._choose_range()
        bar.update(self.swept)
        # The threads that measure the heat kernel start at its first measurement, if any.
        with ThreadPoolExecutor(max_workers=max(1, min(self.threads, len(self.local)))) as self.measuring:
            while self.stage not in ("range", "done"):
                meeting = self._recursion_leg(bar) if self.stage == "recursion" else self._production_leg(bar)
                if meeting.save:
                    self._save(started)
                if meeting.stop:
                    break
        if self.stage != "range":
            self._save(started)
        return self._result(self.elapsed_before + time.perf_counter() - started)

    def _save(self, started: float) -> None:
        """Write a checkpoint (collective: rank 0 gathers every rank's walkers and writes)."""
        fields = self.state(started)
        self.keeper.save(lambda: fields)

    def _choose_range(self) -> None:
        """The range stage, on every rank (the same chains: the same range).
        A Ctrl-C that stops the chains of some ranks only stops every rank
        here, all still in the range stage."""
        par = self.par
        chosen = choose_range(par, self.end_seeds)
        stopped = chosen is None
        if self.ranks.comm is not None:
            stopped = any(self.ranks.comm.allgather(stopped))
        if stopped or chosen is None:
            self.stop.requested = True
            return
        self.range_means = chosen.means
        weight = initial_weight(chosen.low, chosen.high, par.bins, par.g2_range[0], par.g2_range[1],
                                self.range_means[1], self.range_means[0])  # fmt: skip
        self.recursions = [Recursion(par, piece(weight, span, par.bins)) for span in self.spans]
        self.scale_used = chosen.scale
        if par.sampler == "hmc":
            self.steps = WalkerSteps(np.full(self.total, self.scale_used))
        self.samplers = {w: self._sampler(self.recursions[self._window(w)].weight, self.walker_seeds[w]) for w in self.local}
        self.assigned = {w: self.recursions[self._window(w)].weight for w in self.local}
        self.stage = "recursion"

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
        rows = self._rows()

        def walker_major(name: str) -> npt.NDArray[np.float64]:
            return np.swapaxes(rows[name], 0, 1).copy()

        result = MulticanonicalResult(
            parameters=par, weight=weight, scale_used=self.scale_used, range_means=self.range_means,
            iteration_flatness=np.array(history["flatness"], dtype=np.float64),
            iteration_histograms=np.array(history["histograms"], dtype=np.float64).reshape(-1, width),
            iteration_weights=np.array(history["weights"], dtype=np.float64).reshape(-1, width),
            iteration_modification=np.array(history["modification"], dtype=np.float64),
            converged=bool(self.recursions) and all(r.converged for r in self.recursions),
            trace_d2=walker_major("series_trace_d2"), trace_d4=walker_major("series_trace_d4"),
            acceptance=walker_major("series_acceptance"),
            order_parameter=walker_major("series_order") if (par.p + par.q) % 2 else None,
            heat_kernel=walker_major("heat_kernel") if "heat_kernel" in rows else None,
            trace_modes=walker_major("trace_modes") if "trace_modes" in rows else None,
            fermion_sign=walker_major("series_fermion_sign") if self.records_sign else None,
            sectors=walker_major("series_sector").astype(np.int64) if self.records_sectors else None,
            interrupted=self.stage != "done", elapsed=elapsed, package_version=self.package_version,
        )  # fmt: skip
        if par.windows > 1:
            result.window_weights = tuple(pieces)
            result.weight_error = weight_error
            result.iteration_window = np.array(looked_in, dtype=np.int64)
            result.window = walker_major("series_window").astype(np.int64)
            result.swap_attempts, result.swap_accepted = self.swap_attempts.copy(), self.swap_accepted.copy()
        result.warnings = run_warnings(result, emit=self.ranks.rank == 0)
        return result

    def _rows(self) -> dict[str, npt.NDArray[np.float64]]:
        """Every walker's records, measurement-major as the checkpoints keep
        them: ``series_{name}`` (measurements, walkers), ``heat_kernel``
        (measurements, walkers, 3, t) and ``trace_modes`` (measurements,
        walkers, n_H) when recorded, and ``accepted`` (walkers). Collective
        under MPI: every rank gets them."""
        names = self.series_names
        mine = {w: ([self.series[name][w] for name in names], self.heat_kernel[w],
                    None if self.trace_modes is None else self.trace_modes[w], float(self.accepted[w]))
                for w in self.local}  # fmt: skip
        every = self.ranks.collect(mine)
        walkers, measured = range(self.total), self.measured

        def rows(k: int, *shape: int) -> npt.NDArray[np.float64]:
            """Record k of every walker, (walkers, measurements, *shape), made measurement-major."""
            stacked = np.array([every[w][k] for w in walkers], dtype=np.float64).reshape(self.total, measured, *shape)
            return np.swapaxes(stacked, 0, 1).copy()

        series = np.array([every[w][0] for w in walkers], dtype=np.float64).reshape(self.total, len(names), measured)
        found = {f"series_{name}": series[:, k].T.copy() for k, name in enumerate(names)}
        found["accepted"] = np.array([every[w][3] for w in walkers], dtype=np.float64)
        if self.heat_kernel_t is not None:
            found["heat_kernel"] = rows(1, SUMS, self.heat_kernel_t.size)
        if self.trace_modes is not None:
            found["trace_modes"] = rows(2, self.n_h)
        return found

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
            "swept": self.swept, "place": self.place, "exchanges": self.exchanges,
            "swap_attempts": self.swap_attempts, "swap_accepted": self.swap_accepted, **self._rows(),
            "operators": np.array([operators[w] for w in range(self.total)]),
            "generators": np.array([generators[w] for w in range(self.total)], dtype=np.uint64),
            "elapsed": self.elapsed_before + time.perf_counter() - started,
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
        self.accepted = np.asarray(saved["accepted"], dtype=np.float64).copy()
        self.measured = int(np.shape(saved["series_trace_d2"])[0])
        # Checkpoints of fermionic runs of types other than (1, 0) made before
        # their sectors were recorded continue without them, unless nothing
        # was measured yet.
        if self.records_sectors and f"series_{SECTOR_SERIES}" not in saved and self.measured:
            self.records_sectors = False
            self.series_names = tuple(name for name in self.series_names if name != SECTOR_SERIES)
        empty = np.zeros((0, self.total))
        self.series = {name: {w: [float(v) for v in saved.get(f"series_{name}", empty)[:, w]] for w in self.local}
                       for name in self.series_names}  # fmt: skip
        if self.heat_kernel_t is not None:
            self.heat_kernel = {w: list(np.asarray(saved["heat_kernel"], dtype=np.float64)[:, w]) for w in self.local}
        # Checkpoints of runs that did not record the condensate (format 1, or
        # resumed from one) continue without it, unless nothing was measured yet.
        if "trace_modes" in saved:
            self.trace_modes = {w: list(np.asarray(saved["trace_modes"], dtype=np.float64)[:, w]) for w in self.local}
        elif self.measured:
            self.trace_modes = None
        for w in self.local:
            restore_operator(self.operators[w], saved["operators"][w])
            weight = self.recursions[self._window(w)].weight
            self.samplers[w], self.assigned[w] = self._sampler(weight, 0), weight
            _engine.set_generator_state(self.samplers[w], [int(word) for word in saved["generators"][w]])
        if self.par.sampler == "hmc":
            self.steps = WalkerSteps.restore(saved)
            self._set_steps()
        self.elapsed_before = float(saved["elapsed"])
