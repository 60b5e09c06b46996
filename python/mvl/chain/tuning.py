"""Tuning of the proposal scale during thermalisation, for chains and for the
rungs of a tempering run alike, and whether a run tunes at all.

Thermalisation runs in blocks; after each block the scale is multiplied by
exp(TUNE_GAIN (acceptance - target)), clipped to TUNE_FACTOR_RANGE, and the
measured part runs at the geometric mean of the scales proposed over the
second half of the blocks, frozen (the first half still carries the
approach from the starting scale).

By default HMC tunes and Metropolis does not (:func:`resolve_tune`): a
fixed HMC step that is too long for the configuration at hand, as it is from
the identity start at strong coupling, is rejected at every trajectory, so
the chain never moves; an untuned Metropolis chain stays the one
``_mvl.Metropolis`` makes.
"""

from __future__ import annotations

import math
import warnings

import numpy as np

from ..results import ChainParameters, UntunedStepWarning

__all__ = ["TUNE_FACTOR_RANGE", "TUNE_GAIN", "frozen_scale", "next_scale", "resolve_tune", "tuning_blocks"]

TUNE_GAIN = 2.5
TUNE_FACTOR_RANGE = (0.25, 4.0)


def tuning_blocks(par: ChainParameters) -> list[int]:
    """Sweeps of each tuning block: ``tune_interval`` each, the remainder of
    the thermalisation added to the last."""
    blocks = [par.tune_interval] * (par.thermalization // par.tune_interval)
    blocks[-1] += par.thermalization % par.tune_interval
    return blocks


def next_scale(scale: float, acceptance: float, target: float) -> float:
    """The scale proposed after a block with this acceptance (unchanged when
    the block measured none)."""
    if math.isnan(acceptance):
        return scale
    factor = math.exp(TUNE_GAIN * (acceptance - target))
    return scale * min(max(factor, TUNE_FACTOR_RANGE[0]), TUNE_FACTOR_RANGE[1])


def frozen_scale(proposed: list[float]) -> float:
    """The scale of the measured part: geometric mean of the second half of the proposals."""
    return float(np.exp(np.mean(np.log(proposed[len(proposed) // 2 :]))))


def resolve_tune(tune: bool | None, sampler: str, thermalization: int, tune_interval: int) -> bool:
    """Whether a run tunes its scale: ``tune`` when given; by default (None)
    yes for HMC, whose step must fit the configuration, and no for
    Metropolis. An HMC run whose thermalisation holds no tuning block keeps
    its step, with an :class:`~mvl.results.UntunedStepWarning`."""
    if tune is not None:
        return bool(tune)
    if sampler != "hmc":
        return False
    if thermalization >= tune_interval:
        return True
    warnings.warn(
        f"the HMC step size stays at the given scale: thermalization = {thermalization} holds no tuning block "
        f"of tune_interval = {tune_interval} trajectories; thermalise for at least {tune_interval} to let it "
        "adapt, or pass tune=False (--no-tune) to fix it on purpose",
        UntunedStepWarning,
        stacklevel=3,
    )
    return False
