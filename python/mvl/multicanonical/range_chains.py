"""The range stage: a tuned canonical chain at each end of [g2_a, g2_b],
from the walkers' kind of start (``start``: the identity, or random
matrices from the chain's own seed), and with the walkers' fermions
(``exp(-S) |det' D|^k``).

Their samples give the range of Tr D^2 to flatten (from the lowest values at
g2_b to the highest at g2_a, or ``t2_range`` when given), their means the
first guess of W, and their tuned proposal scales (or HMC steps) the
walkers' (the geometric mean of the two). What a chain warns of (a chain that
did not move, a stuck sector, a sign problem) is issued again with its end of
the interval and its g2 in front, in the warning's own category.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass

import numpy as np

from ..chain import run_chain
from .result import MulticanonicalParameters

__all__ = ["RANGE_QUANTILES", "RangeChoice", "choose_range"]

# Quantiles of Tr D^2 at the interval's ends that bound the range to flatten.
RANGE_QUANTILES = (0.002, 0.998)


@dataclass(frozen=True)
class RangeChoice:
    """What the chains at the interval's ends chose: the range [low, high] of
    Tr D^2 to flatten, the mean Tr D^2 at g2_a and at g2_b, and the walkers'
    proposal scale (or HMC step)."""

    low: float
    high: float
    means: tuple[float, float]
    scale: float


def choose_range(par: MulticanonicalParameters, seeds: list[int]) -> RangeChoice | None:
    """Run the chains at g2_a and g2_b (seeded by ``seeds``) and choose the
    range; None when Ctrl-C stopped a chain.

    Raises
    ------
    ValueError
        When ``t2_range`` covers no sample of the chains, or the chains give an
        empty range.
    """
    ends = []
    for end, g2, seed in zip(("g2_a, the lower end", "g2_b, the upper end"), par.g2_range, seeds):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            chain = run_chain(par.p, par.q, par.dim, g2, par.g4, sweeps=par.range_sweeps,
                              thermalization=par.range_sweeps, scale=par.scale, tune=True,
                              tune_interval=max(1, par.range_sweeps // 20), seed=seed, start=par.start,
                              sampler=par.sampler, trajectory_steps=par.trajectory_steps,
                              eigenvalue_sweeps=par.eigenvalue_sweeps, fermions=par.fermions,
                              fermion_method=par.fermion_method, progress=False)  # fmt: skip
        for warning in caught:
            warnings.warn(f"the range chain at g2 = {g2:.6g} ({end} of the interval): {warning.message}",
                          warning.category, stacklevel=2)  # fmt: skip
        if chain.interrupted:
            return None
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
    means = (float(strong.trace_d2.mean()), float(weak.trace_d2.mean()))
    return RangeChoice(low, high, means, float(math.sqrt(strong.scale_used * weak.scale_used)))
