"""The HMC step of the walkers: adapted while W is found, frozen for the production.

The canonical chains at the interval's ends tune a step for equilibrium
configurations; a walker that starts from the identity (or from random
matrices) at a strong coupling needs a much shorter one before it reaches
them, and with the step of equilibrium every trajectory would be rejected.
So each walker adapts its own step during the recursion, by the rule of the
chains' thermalisation (:func:`mvl.chain.tuning.next_scale`, target
acceptance 0.8) after every block of trajectories. W changes during the
recursion anyway; the production samples the frozen W with frozen steps.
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

    def record(self, rates: npt.ArrayLike) -> bool:
        """Add one trajectory per walker; True when the block ended and the steps changed."""
        self.accepted += np.asarray(rates, dtype=np.float64)
        self.trajectories += 1
        if self.trajectories < STEP_BLOCK:
            return False
        target = DEFAULT_TARGET["hmc"]
        self.steps = np.array([next_scale(float(step), float(accepted) / self.trajectories, target)
                               for step, accepted in zip(self.steps, self.accepted)])  # fmt: skip
        self.accepted[:] = 0.0
        self.trajectories = 0
        return True

    def mean(self) -> float:
        """The geometric mean of the walkers' steps."""
        return float(np.exp(np.mean(np.log(self.steps))))

    def state(self) -> dict[str, Any]:
        return {"steps": self.steps, "step_accepted": self.accepted, "step_trajectories": self.trajectories}

    @classmethod
    def restore(cls, saved: dict[str, Any]) -> WalkerSteps:
        steps = cls(saved["steps"])
        steps.accepted = np.asarray(saved["step_accepted"], dtype=np.float64).copy()
        steps.trajectories = int(saved["step_trajectories"])
        return steps
