"""The recursion stage: every walker samples the current W of its window,
whose recursion (``Recursion`` of :mod:`mvl.multicanonical.recursion`) is fed the walkers' Tr D^2
after every sweep, until every window's W is frozen; HMC walkers adapt their
steps meanwhile (:mod:`.step_size`, each from its own acceptance).

The ranks meet after every sweep while W moves with every walker's Tr D^2:
in the exploration (Wang-Landau raises W at every walker's bin after every
sweep) and with several windows (the exchanges). One window's refinement
samples a W fixed until the look that ends its iteration, so there the
walkers run legs of sweeps, up to the look at most, and the ranks meet
between legs only, as in the production."""

from __future__ import annotations

import math
import time
import warnings
from typing import Any

import numpy as np
from tqdm import tqdm

from .. import _engine
from .canonical import TunnellingWarning
from .walkers import Meeting, Walkers
from .weight import histogram

__all__ = ["EMPTY_LOOKS_WARNING", "RecursionStage"]

# Looks of the recursion in a row without a visit to the range of W after which
# the run warns that its walkers stay outside it.
EMPTY_LOOKS_WARNING = 10


class RecursionStage(Walkers):
    """The sweeps of the recursion and its end, the freezing of W."""

    def _recursion_leg(self, bar: tqdm[Any]) -> Meeting:
        """The sweeps up to the next meeting of the ranks, then the meeting:
        one sweep while W moves with every walker's Tr D^2 (the exploration,
        or several windows, whose walkers exchange after every sweep), a leg
        of sweeps up to the look while one window refines a fixed W."""
        if self.par.windows == 1 and self.recursions[0].refining:
            return self._refinement_leg(bar)
        return self._recursion_sweep(bar)

    def _recursion_sweep(self, bar: tqdm[Any]) -> Meeting:
        """One sweep, then a meeting: every walker's acceptance and Tr D^2 reach every rank."""
        meeting = self._meet({w: values[:2] for w, values in self._sweep().items()})
        rates, t2 = self._in_walker_order(meeting.values, 0), self._in_walker_order(meeting.values, 1)
        if self.steps is not None and self.steps.record(rates, self._averaging_steps()):
            self._set_steps()
        looks = [recursion.looks for recursion in self.recursions]
        for j, recursion in enumerate(self.recursions):
            if not recursion.frozen:
                recursion.step([t2[w] for w in self.place[j]])
        self._exchange(t2)
        self._assign_weights()
        self._after_looks(bar, looks, t2)
        return meeting

    def _refinement_leg(self, bar: tqdm[Any]) -> Meeting:
        """Sweeps of one window's refinement under its fixed W, at most up to
        the iteration's look, with no word from the other ranks: each rank
        counts its own walkers' Tr D^2 and adapts their HMC steps. The meeting
        sums the counts in walker order and brings every walker's step and
        last Tr D^2 to every rank, so the books are those of a sweep-by-sweep
        recursion, whatever the legs."""
        recursion, started = self.recursions[0], time.perf_counter()
        counts = {w: np.zeros(recursion.bins, dtype=np.int64) for w in self.local}
        last: dict[int, float] = {}
        sweeps = min(self.leg, recursion.sweeps_to_look)
        for _ in range(sweeps):
            local = self._sweep()
            if self.steps is not None:
                rates = np.zeros(self.total)  # the other ranks' walkers' steps come with the meeting
                rates[list(local)] = [values[0] for values in local.values()]
                if self.steps.record(rates, averaging=True):
                    self._set_steps()
            for w, values in local.items():
                counts[w] += histogram(recursion.weight, [values[1]])
                last[w] = values[1]
        steps = self.steps
        mine = {w: (last[w], *((steps.steps[w], steps.accepted[w], steps.log_sums[w]) if steps else ()), *counts[w])
                for w in self.local}  # fmt: skip
        meeting = self._meet(mine, self._next_leg(sweeps, time.perf_counter() - started), patient=True)
        self.leg = meeting.leg
        t2 = self._in_walker_order(meeting.values, 0)
        kept = 4 if steps else 1  # the numbers before the counts
        if steps is not None:
            steps.steps[:], steps.accepted[:], steps.log_sums[:] = (self._in_walker_order(meeting.values, k)
                                                                     for k in (1, 2, 3))  # fmt: skip
        total = np.zeros(recursion.bins, dtype=np.int64)
        for w in range(self.total):
            total += np.asarray(meeting.values[w][kept:], dtype=np.int64)
        looks = [recursion.looks]
        recursion.refine(total, sweeps)
        self._assign_weights()
        self._after_looks(bar, looks, t2)
        return meeting

    def _after_looks(self, bar: tqdm[Any], looks: list[int], t2: list[float]) -> None:
        """After sweeps in which some window's recursion may have looked
        (``looks``: each window's looks before them): warn of walkers outside
        the range of W, show the first window's look, freeze W when every
        window's is frozen."""
        first = self.recursions[0]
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

    def _averaging_steps(self) -> bool:
        """Whether the steps' blocks enter their frozen mean: while every window refines its W."""
        return all(recursion.refining for recursion in self.recursions)

    def _set_steps(self) -> None:
        assert self.steps is not None
        for w, sampler in self.samplers.items():
            _engine.set_settings(sampler, math.nan, self.par.g4, float(self.steps.steps[w]), 1)

    def _freeze(self, bar: tqdm[Any]) -> None:
        if self.steps is not None:
            self.steps.steps = self.steps.averaged()
            self._set_steps()
            self.scale_used = self.steps.mean()
        self.stage = "thermalise" if self.par.thermalization else "measure"
        self.leg = 1  # the production's legs measure their own pace from one sweep on
        bar.set_description("thermalising" if self.par.thermalization else "measuring")
        self._skip_to_done_if_nothing_to_measure()
