"""The walkers of a multicanonical run: their operators, samplers, windows
and records, and where the ranks meet.

Every walker has its own operator and generator, seeded from the root seed,
and the walkers' sweeps run on worker threads (and, with an MPI
communicator, on its ranks: walker w on rank w mod size). W and the windows
change only between sweeps, from the walkers' values taken in walker order,
so the run is the same bit for bit for any number of workers and ranks.
Each rank keeps the records of its own walkers; the ranks meet
(:meth:`Walkers._meet`, one allgather) only where the run needs the others'
numbers: after every sweep of the recursion (W moves with every walker's
Tr D^2) and of a windowed production (the exchanges), and in a production
with one window, where the walkers under the frozen W are independent, only
every leg of about :data:`LEG_SECONDS` seconds, to agree on a stop and a
checkpoint. The stages build on this class: the recursion
(:mod:`.recursion_stage`), the production (:mod:`.production`) and the run
with its result and checkpoints (:mod:`.walk`).
"""

from __future__ import annotations

import math
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _mvl

from .. import _engine
from ..chain.interruption import StopRequest
from ..chain.samplers import HMC_JITTER, PSEUDOFERMION_ACTION_TOLERANCE, PSEUDOFERMION_FORCE_TOLERANCE
from ..fermions import fermion_structure, sector_count
from ..io.checkpoint import Checkpointer
from ..results.condensate import h_type_count
from ..tempering.ranks import Ranks
from .recursion import Recursion
from .result import MulticanonicalParameters
from .step_size import WalkerSteps
from .weight import WeightTable
from .windows import layout, swap_windows

__all__ = ["LEG_GROWTH", "LEG_SECONDS", "SECTOR_SERIES", "SERIES", "SIGN_SERIES", "STAGES", "Meeting", "Walkers"]

STAGES = ("range", "recursion", "thermalise", "measure", "done")
# The series every measurement records of every walker, one number each.
SERIES = ("trace_d2", "trace_d4", "acceptance", "order", "window")
# Recorded beside them where the sign of det' D changes and k is odd.
SIGN_SERIES = "fermion_sign"
# Recorded beside them with fermions where the zeros of det' D separate sectors
# (p - q = 1 mod 4): the number of negative eigenvalues of M for (1, 0), of D
# outside its kernel for the other types.
SECTOR_SERIES = "sector"
# Wall time of a leg of independent production sweeps between two meetings
# of the ranks: long against an allgather, short against a Ctrl-C's patience.
LEG_SECONDS = 0.5
# A leg is at most this many times as long as the one before: the first legs
# measure the pace.
LEG_GROWTH = 4
# Seconds between looks at whether the other ranks have ended their legs.
WAIT_POLL = 2e-4


@dataclass(frozen=True)
class Meeting:
    """What the ranks agreed on at a meeting: every walker's shared numbers,
    whether the run stops here and whether it writes a checkpoint (rank 0's
    clock), and the sweeps of the next leg (rank 0's pace)."""

    values: dict[int, tuple[float, ...]]
    stop: bool
    save: bool
    leg: int


class Walkers:
    """The walkers of one run, their samplers and the books of the recursion.

    Walker w starts in window w // walkers (chain w mod walkers);
    ``place[j, c]`` is the walker of chain c in window j. Operators and
    samplers exist for this rank's walkers only; the sweeps' numbers of all
    walkers reach every rank at every meeting; the records of a walker
    (``series``, ``heat_kernel``, ``trace_modes``: one entry per measurement)
    are kept by its own rank."""

    def __init__(self, par: MulticanonicalParameters, threads: int, package_version: str, ranks: Ranks) -> None:
        self.par, self.threads, self.package_version, self.ranks = par, threads, package_version, ranks
        total = self.total = par.walkers * par.windows
        children = np.random.SeedSequence(par.seed).spawn(2 * total + 4)  # the first 2 total + 3 as ever
        words = [int(child.generate_state(1, np.uint32)[0]) for child in children]
        self.walker_seeds, self.end_seeds = words[:total], words[total : total + 2]
        self.exchange_seed, self.probe_seed = words[2 * total + 2], words[2 * total + 3]
        self.local = ranks.local
        self.n_h = h_type_count(par.p, par.q)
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
        structure = fermion_structure(par.p, par.q, par.dim)
        self.kernel, self.records_sign = structure.kernel, structure.records_sign(par.fermions)
        self.sector_count = sector_count(par.p, par.q, par.dim, par.fermions)  # None where there are no sectors
        self.records_sectors = self.sector_count is not None
        self.series_names = (SERIES + ((SIGN_SERIES,) if self.records_sign else ())
                             + ((SECTOR_SERIES,) if self.records_sectors else ()))  # fmt: skip
        self.series: dict[str, dict[int, list[float]]] = {name: {w: [] for w in self.local}
                                                          for name in self.series_names}  # fmt: skip
        self.heat_kernel_t = None if par.heat_kernel_t is None else np.asarray(par.heat_kernel_t, dtype=np.float64)
        self.heat_kernel: dict[int, list[npt.NDArray[np.float64]]] = {w: [] for w in self.local}  # (3, t) each
        # c_k = Tr M_k / N of the H-type matrices, (n_H,) each; None when a resumed run did not record it.
        self.trace_modes: dict[int, list[npt.NDArray[np.float64]]] | None = {w: [] for w in self.local}
        self.measured = 0  # measurements of the production so far
        self.leg = 1  # sweeps of the production's next leg (one window)
        self.stop = StopRequest()  # the run's, and its checkpointer: set by the run
        self.keeper = Checkpointer(None, 1.0)
        self.measuring: ThreadPoolExecutor | None = None  # the threads of the heat kernel, while the run runs
        self.elapsed_before = 0.0
        self.warned_outside = False  # that the walkers stay outside the range of W

    # -- sweeps, weights and exchanges ------------------------------------

    def _window(self, walker: int) -> int:
        return int(np.nonzero(self.place == walker)[0][0])

    def _sampler(self, weight: WeightTable, seed: int) -> Any:
        hmc = self.par.sampler == "hmc"
        # The walkers' products (gradient) are kept between their one-sweep calls.
        return _engine.Multicanonical(weight.t_first, weight.t_last, weight.values, weight.slope_below,
                                      weight.slope_above, self.par.g4, self.scale_used, 1, seed,
                                      self.par.trajectory_steps if hmc else 0, HMC_JITTER if hmc else 0.0,
                                      integrator=self.par.integrator, random_lengths=self.par.random_lengths,
                                      keep_products=True, fermions=self.par.fermions,
                                      fermion_method=self.par.fermion_method,
                                      force_tolerance=PSEUDOFERMION_FORCE_TOLERANCE,
                                      action_tolerance=PSEUDOFERMION_ACTION_TOLERANCE)  # fmt: skip

    def _sweep(self, skewness: bool = False) -> dict[int, tuple[float, float, float, float]]:
        """One sweep of this rank's walkers (with their eigenvalue moves):
        (acceptance, Tr D^2, Tr D^4, spectral skewness) of each."""
        rates, t2, t4, s3 = _engine.update_replicas([self.samplers[w] for w in self.local],
                                                    [self.operators[w] for w in self.local], self.threads,
                                                    self.par.eigenvalue_sweeps, skewness,
                                                    self.par.collective_moves)  # fmt: skip
        return {w: (rates[i], t2[i], t4[i], s3[i]) for i, w in enumerate(self.local)}

    def _meet(self, values: dict[int, tuple[float, ...]], leg: int = 1, patient: bool = False) -> Meeting:
        """Meet the other ranks (a collective: every rank calls it at the same
        point of the run): share ``values`` of this rank's walkers, agree
        whether any rank was asked to stop, take rank 0's word on a checkpoint
        and on the next leg. A Ctrl-C that arrives while the ranks gather is
        kept for the next meeting. ``patient``: after a leg, wait for the
        slower ranks asleep rather than in MPI's busy wait, which would take
        a core from a walker on a machine with more processes than cores."""
        due = self.keeper.due()
        if self.ranks.comm is None:
            return Meeting(values, self.stop.requested, due, leg)
        if patient:
            self._wait_for_the_others()
        parts = self.ranks.comm.allgather((values, self.stop.requested, due, leg))
        shared: dict[int, tuple[float, ...]] = {}
        for part, _, _, _ in parts:
            shared.update(part)
        stop = any(requested for _, requested, _, _ in parts)
        if stop:
            self.stop.requested = True
        return Meeting(shared, stop, bool(parts[0][2]), int(parts[0][3]))

    @staticmethod
    def _next_leg(swept: int, seconds: float) -> int:
        """The sweeps of the next leg, from this one's: about LEG_SECONDS
        seconds at its pace, at most LEG_GROWTH times as many sweeps."""
        pace = swept / seconds if seconds > 0 else float("inf")
        return max(1, min(LEG_GROWTH * max(swept, 1), int(min(LEG_SECONDS * pace, 2**31))))

    def _wait_for_the_others(self) -> None:
        """Sleep until every rank has reached the meeting (a non-blocking barrier, polled)."""
        assert self.ranks.comm is not None
        arrived = self.ranks.comm.Ibarrier()
        while not arrived.Test():
            time.sleep(WAIT_POLL)

    def _in_walker_order(self, shared: dict[int, tuple[float, ...]], k: int) -> list[float]:
        """Number k of every walker's shared tuple, in walker order."""
        return [shared[w][k] for w in range(self.total)]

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

    def _skip_to_done_if_nothing_to_measure(self) -> None:
        if self.stage == "measure" and self.par.measurements == 0:
            self.stage = "done"
