"""How many sweeps one sampler call makes.

Splitting n sweeps into calls of k sweeps changes nothing in the chain (the
sampler's stream runs on from call to call), so the size of a call is free:
it is chosen from measured timings to last about ``chunk_seconds``, which
sets how often progress shows and how soon Ctrl-C and checkpoints are
served.
"""

from __future__ import annotations

import math
import time

import _mvl

from .. import _engine
from ..results import ChainParameters
from .samplers import make_sampler

__all__ = ["ChunkSizer"]

# One call makes fewer proposals than this, so that rate * proposals gives the
# accepted count back exactly (and within the sampler's signed 32-bit num_steps).
_INT32_LIMIT = 2**31


class ChunkSizer:
    """Times the sampler and picks the sweeps of each call."""

    def __init__(self, chunk_seconds: float, units_per_sweep: int) -> None:
        self.chunk_seconds = chunk_seconds
        self.units_per_sweep = units_per_sweep
        self.seconds = 0.0  # time spent in the sampler ...
        self.sweeps_timed = 0  # ... for this many sweeps

    def record(self, seconds: float, sweeps: int) -> None:
        self.seconds += seconds
        self.sweeps_timed += sweeps

    def probe(self, par: ChainParameters, scale: float, length: int) -> None:
        """Time one sweep on a scratch operator when a chunk size must be chosen."""
        if self.sweeps_timed or length <= 1 or not 0.0 < self.chunk_seconds < math.inf:
            return
        scratch = _mvl.DiracOperator(par.p, par.q, par.dim)
        if par.fermions:  # inside the support of |det' D|^k, where a sweep costs what it will
            _engine.randomize(scratch, 0)
        start = time.perf_counter()
        scratch_sampler = make_sampler(par.sampler, par.g2, par.g4, scale, 1, 0, par.trajectory_steps, par.fermions,
                                       par.fermion_method)
        _engine.update(scratch_sampler, scratch, par.eigenvalue_sweeps, par.collective_moves)
        self.seconds, self.sweeps_timed = time.perf_counter() - start, 1

    def sweeps_per_call(self, length: int, swept: int) -> int:
        """Largest divisor of ``length`` (and of the sweeps already made of it)
        whose call fits the chunk time and keeps the proposals of one call
        below 2^31."""
        if length <= 1 or self.chunk_seconds <= 0.0:
            return 1
        per_sweep = self.seconds / self.sweeps_timed if self.sweeps_timed else 0.0
        for k in range(length, 0, -1):
            fits = k * self.units_per_sweep < _INT32_LIMIT and k * per_sweep <= self.chunk_seconds
            if length % k == 0 and swept % k == 0 and fits:
                return k
        return 1
