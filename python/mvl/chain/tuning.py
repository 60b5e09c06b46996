"""Tuning of the proposal scale during thermalisation, for chains and for the
rungs of a tempering run alike.

Thermalisation runs in blocks; after each block the scale is multiplied by
exp(TUNE_GAIN (acceptance - target)), clipped to TUNE_FACTOR_RANGE, and the
measured part runs at the geometric mean of the scales proposed over the
second half of the blocks, frozen (the first half still carries the
approach from the starting scale).
"""

from __future__ import annotations

import math

import numpy as np

from ..results import ChainParameters

__all__ = ["TUNE_FACTOR_RANGE", "TUNE_GAIN", "frozen_scale", "next_scale", "tuning_blocks"]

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
