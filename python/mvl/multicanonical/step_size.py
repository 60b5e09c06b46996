"""The HMC step of the walkers: adapted while W is found, frozen for the production.

The canonical chains at the interval's ends tune a step for equilibrium
configurations; a walker that starts from the identity (or from random
matrices) at a strong coupling needs a much shorter one before it reaches
them, and with the step of equilibrium every trajectory would be rejected.
So each walker adapts its own step during the recursion, by the rule of the
chains' thermalisation (:func:`mvl.chain.tuning.next_scale`, target
acceptance 0.8) after every block of trajectories. W changes during the
recursion anyway; the production samples the frozen W with frozen steps.

The step that fits a walker depends on where it is: the operators of large
Tr D^2 need shorter steps than those of small. A walker's last step is the
one of wherever the recursion happened to leave it, and its production, which
covers the whole range, would then accept far from the target (0.93 to 0.94
at (1, 3), N = 20, with trajectories two thirds as long as they could be). So
each walker's frozen step is the geometric mean of its steps over the blocks
of the refinement, when W is nearly flat and every walker crosses the range
repeatedly.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from ..chain.samplers import DEFAULT_TARGET
from ..chain.tuning import next_scale

__all__ = ["STEP_BLOCK", "WalkerSteps"]

# Trajectories per walker between adjustments of its step.
STEP_BLOCK = 10


class WalkerSteps:
    """Each walker's step and the acceptance of its current block."""

    def __init__(self, steps: npt.ArrayLike) -> None:
        self.steps = np.array(steps, dtype=np.float64)
        self.accepted = np.zeros_like(self.steps)
        self.trajectories = 0
        self.log_sums = np.zeros_like(self.steps)  # each walker's sum of log(step) over the averaged blocks
        self.blocks = 0

    def record(self, rates: npt.ArrayLike, averaging: bool = False) -> bool:
        """Add one trajectory per walker; True when the block ended and the
        steps changed. ``averaging``: the block's new steps enter the mean of
        :meth:`averaged`."""
        self.accepted += np.asarray(rates, dtype=np.float64)
        self.trajectories += 1
        if self.trajectories < STEP_BLOCK:
            return False
        target = DEFAULT_TARGET["hmc"]
        self.steps = np.array([next_scale(float(step), float(accepted) / self.trajectories, target)
                               for step, accepted in zip(self.steps, self.accepted)])  # fmt: skip
        self.accepted[:] = 0.0
        self.trajectories = 0
        if averaging:
            self.log_sums += np.log(self.steps)
            self.blocks += 1
        return True

    def averaged(self) -> npt.NDArray[np.float64]:
        """Each walker's geometric mean step over the averaged blocks (its
        present step if there were none)."""
        if self.blocks == 0:
            return self.steps.copy()
        return np.exp(self.log_sums / self.blocks)

    def mean(self) -> float:
        """The geometric mean of the walkers' steps."""
        return float(np.exp(np.mean(np.log(self.steps))))

    def state(self) -> dict[str, Any]:
        return {"steps": self.steps, "step_accepted": self.accepted, "step_trajectories": self.trajectories,
                "step_log_sums": self.log_sums, "step_blocks": self.blocks}  # fmt: skip

    @classmethod
    def restore(cls, saved: dict[str, Any]) -> WalkerSteps:
        steps = cls(saved["steps"])
        steps.accepted = np.asarray(saved["step_accepted"], dtype=np.float64).copy()
        steps.trajectories = int(saved["step_trajectories"])
        if "step_blocks" in saved:  # checkpoints from before the averaged steps resume with none averaged yet
            steps.log_sums = np.asarray(saved["step_log_sums"], dtype=np.float64).copy()
            steps.blocks = int(saved["step_blocks"])
        return steps
