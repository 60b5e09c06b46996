"""The recursion that finds W: Wang-Landau to explore, Berg's recursion to refine.

Fed with the walkers' Tr D^2 after every sweep (in walker order), it says
when W changes and when W is frozen; every look at its histogram is
recorded (the histogram, its min / mean, W and ln f, 0 while refining).
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from .result import MulticanonicalParameters
from .weight import BergRecursion, WangLandau, WeightTable, flatness, histogram

__all__ = ["MAX_LENGTHENING", "Recursion"]

# An iteration of the refinement that leaves a bin empty makes the next one
# twice as long, up to this many times iteration_sweeps.
MAX_LENGTHENING = 16
_HISTORY = ("flatness", "histograms", "weights", "modification")


class Recursion:
    """Exploration: after every sweep each walker's Tr D^2 raises W at its bin
    by ln f, halved whenever the histogram of the visits (looked at every
    ``iteration_sweeps`` sweeps) is flat, until ln f < ``final_modification``.
    Refinement: iterations under a fixed W, each folded into W by Berg's
    recursion (twice as long after one that left a bin empty); the first W
    whose iteration is flat is frozen, proven by a Markov chain that sampled
    it rather than by one that moved it. After ``max_iterations`` looks the
    last W is frozen unconverged."""

    def __init__(self, par: MulticanonicalParameters, weight: WeightTable) -> None:
        self.par = par
        self.exploration = WangLandau(weight, par.modification)
        self.refinement: BergRecursion | None = None
        self.explored = 0  # sweeps of the exploration
        self.iteration_length = par.iteration_sweeps  # sweeps of the refinement's current iteration ...
        self.bins = int(weight.values.size)  # the bins of this recursion's window
        self.iteration_counts: npt.NDArray[np.int64] = np.zeros(self.bins, dtype=np.int64)  # ... its histogram so far
        self.iteration_swept = 0
        self.history: dict[str, list[Any]] = {name: [] for name in _HISTORY}
        self.converged = False
        self.frozen = False

    @property
    def weight(self) -> WeightTable:
        """The W to sample now."""
        return self.exploration.weight if self.refinement is None else self.refinement.weight

    @property
    def looks(self) -> int:
        return len(self.history["flatness"])

    @property
    def empty_looks(self) -> int:
        """The last looks in a row without a visit to the bins: exploring, the
        histogram of the visits since ln f was last halved did not grow (or
        is empty); refining, the iteration's histogram is empty."""
        counts, modification = self.history["histograms"], self.history["modification"]
        empty = 0
        for k in range(len(counts) - 1, -1, -1):
            unchanged = k > 0 and modification[k] > 0 and modification[k] == modification[k - 1] and np.array_equal(
                counts[k], counts[k - 1])  # fmt: skip
            if np.any(counts[k]) and not unchanged:
                break
            empty += 1
        return empty

    def step(self, t2: list[float]) -> bool:
        """Take one sweep's Tr D^2 of every walker; True when W changed."""
        changed = self._explore(t2) if self.refinement is None else self._refine(t2)
        self._freeze_after_the_last_look()
        return changed

    def _freeze_after_the_last_look(self) -> None:
        if not self.frozen and self.looks == self.par.max_iterations:
            self.frozen = True

    def _record(self, counts: npt.NDArray[np.int64], modification: float) -> None:
        for name, value in zip(_HISTORY, (flatness(counts), counts.copy(), self.weight.values.copy(), modification)):
            self.history[name].append(value)

    def _explore(self, t2: list[float]) -> bool:
        par, exploration = self.par, self.exploration
        exploration.visit(t2)
        self.explored += 1
        if self.explored % par.iteration_sweeps == 0:
            self._record(exploration.visits, exploration.modification)
            exploration.reduce_if_flat(par.flatness)
            if exploration.modification < par.final_modification:
                self.refinement = BergRecursion(exploration.weight)
        return True

    def _refine(self, t2: list[float]) -> bool:
        assert self.refinement is not None
        return self._fold(histogram(self.refinement.weight, t2), 1)

    @property
    def refining(self) -> bool:
        """Refining a W that stays fixed until the iteration's look."""
        return self.refinement is not None and not self.frozen

    @property
    def sweeps_to_look(self) -> int:
        """Sweeps of the refinement's current iteration before its look."""
        return self.iteration_length - self.iteration_swept

    def refine(self, counts: npt.NDArray[np.int64], sweeps: int) -> bool:
        """Take the histogram ``counts`` of all walkers' Tr D^2 over ``sweeps``
        sweeps of the refinement (at most :attr:`sweeps_to_look`), as that
        many calls of :meth:`step` would; True when W changed."""
        assert self.refinement is not None and 0 < sweeps <= self.sweeps_to_look
        changed = self._fold(counts, sweeps)
        self._freeze_after_the_last_look()
        return changed

    def _fold(self, counts: npt.NDArray[np.int64], sweeps: int) -> bool:
        assert self.refinement is not None
        par = self.par
        self.iteration_counts += counts
        self.iteration_swept += sweeps
        if self.iteration_swept < self.iteration_length:
            return False
        counts = self.iteration_counts
        self._record(counts, 0.0)
        self.iteration_counts, self.iteration_swept = np.zeros(self.bins, dtype=np.int64), 0
        if flatness(counts) >= par.flatness:
            self.converged = self.frozen = True
            return False
        self.refinement.update(counts)
        if np.any(counts == 0):
            self.iteration_length = min(2 * self.iteration_length, MAX_LENGTHENING * par.iteration_sweeps)
        return True

    # -- checkpoints -------------------------------------------------------

    def state(self) -> dict[str, Any]:
        weight, bins = self.weight, self.bins
        return {
            "weight": [weight.t_first, weight.t_last, weight.slope_below, weight.slope_above],
            "weight_values": weight.values, "modification": self.exploration.modification,
            "visits": self.exploration.visits, "recursion_sweeps": self.explored,
            "refining": self.refinement is not None,
            "evidence": np.zeros(0) if self.refinement is None else self.refinement.evidence,
            "iteration_length": self.iteration_length, "iteration_counts": self.iteration_counts,
            "iteration_swept": self.iteration_swept, "converged": self.converged, "frozen": self.frozen,
            "history_modification": np.array(self.history["modification"], dtype=np.float64),
            "history_flatness": np.array(self.history["flatness"], dtype=np.float64),
            "history_histograms": np.array(self.history["histograms"], dtype=np.int64).reshape(-1, bins),
            "history_weights": np.array(self.history["weights"], dtype=np.float64).reshape(-1, bins),
        }  # fmt: skip

    @classmethod
    def restore(cls, par: MulticanonicalParameters, saved: dict[str, Any]) -> Recursion:
        """The recursion that :meth:`state` saved."""
        t_first, t_last, below, above = (float(v) for v in saved["weight"])
        weight = WeightTable(t_first, t_last, saved["weight_values"], below, above)
        recursion = cls(par, weight)
        recursion.exploration = WangLandau(weight, float(saved["modification"]),
                                           np.asarray(saved["visits"], dtype=np.int64))  # fmt: skip
        if saved["refining"]:
            recursion.refinement = BergRecursion(weight, np.asarray(saved["evidence"], dtype=np.float64))
        recursion.explored = int(saved["recursion_sweeps"])
        recursion.iteration_length, recursion.iteration_swept = int(saved["iteration_length"]), int(saved["iteration_swept"])
        recursion.iteration_counts = np.asarray(saved["iteration_counts"], dtype=np.int64)
        recursion.converged, recursion.frozen = bool(saved["converged"]), bool(saved["frozen"])
        recursion.history = {name: list(saved[f"history_{name}"]) for name in _HISTORY}
        return recursion
