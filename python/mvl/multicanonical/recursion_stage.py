"""The recursion stage: every walker samples the current W of its window,
whose recursion (``Recursion`` of :mod:`mvl.multicanonical.recursion`) is fed the walkers' Tr D^2
after every sweep, until every window's W is frozen; HMC walkers adapt their
steps meanwhile (:mod:`.step_size`). The ranks meet after every sweep."""

from __future__ import annotations

import math
import warnings
from typing import Any

from tqdm import tqdm

from .. import _engine
from .canonical import TunnellingWarning
from .walkers import Meeting, Walkers

__all__ = ["EMPTY_LOOKS_WARNING", "RecursionStage"]

# Looks of the recursion in a row without a visit to the range of W after which
# the run warns that its walkers stay outside it.
EMPTY_LOOKS_WARNING = 10


class RecursionStage(Walkers):
    """The sweeps of the recursion and its end, the freezing of W."""

    def _recursion_sweep(self, bar: tqdm[Any]) -> Meeting:
        """One sweep, then a meeting: W moves with every walker's Tr D^2."""
        meeting = self._meet({w: values[:2] for w, values in self._sweep().items()})
        rates, t2 = self._in_walker_order(meeting.values, 0), self._in_walker_order(meeting.values, 1)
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
        return meeting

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
