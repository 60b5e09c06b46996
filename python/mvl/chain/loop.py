"""The chain as a sequence of sampler calls that can stop after any call and
continue from a checkpoint as if it never had.

The stages are: tuning blocks (each with a fresh sampler, see
:mod:`mvl.chain.tuning`) or one plain thermalisation, then measurement
intervals of ``measure_every`` sweeps, each cut into calls by
:class:`~mvl.chain.chunking.ChunkSizer`. Accepted proposals are counted as
integers (rate x proposals of the call), so an acceptance rate over many
calls is the same number as one call over the same sweeps would return.
"""

from __future__ import annotations

import math
import os
import time
from collections.abc import Callable
from typing import Any

from tqdm import tqdm

import _mvl

from .. import _engine
from ..io.checkpoint import Checkpointer
from ..io.stream import ChainStream
from ..results import ChainParameters, ChainResult
from .checkpoints import ChainState
from .chunking import ChunkSizer
from .interruption import StopRequest
from .measurement import Measurements
from .samplers import make_sampler
from .tuning import frozen_scale, next_scale

__all__ = ["ChainRun"]


class ChainRun(ChainState):
    """Runs one chain to its end, or until a stop is requested."""

    def __init__(
        self,
        par: ChainParameters,
        dirac: _mvl.DiracOperator,
        versions: dict[str, str],
        output: str | os.PathLike[str] | None,
        measurements: Measurements,
        chunks: ChunkSizer,
        bar: tqdm[Any],
        stop: StopRequest,
        callback: Callable[[int, dict[str, float]], None] | None,
    ) -> None:
        super().__init__(par, dirac, versions, measurements)
        self.output, self.chunks, self.bar, self.stop, self.callback = output, chunks, bar, stop, callback
        self.spp = chunks.units_per_sweep
        self.per_call = 0
        self._skip_to_done_if_nothing_to_measure()

    def restore(self, saved: dict[str, Any]) -> None:
        super().restore(saved)
        if self.cursor.stage == "measure":
            self.bar.set_description("measuring")

    def execute(self, keeper: Checkpointer) -> ChainResult:
        stream = None
        if self.output is not None:
            stream = ChainStream(self.output, self.par, self.versions, resume_count=self.streamed_before,
                                 trace_modes=self.measurements.trace_modes is not None)  # fmt: skip
        self.measurements.stream = stream
        started = time.perf_counter()
        self.bar.update(self.sweeps_done())
        try:
            while self.cursor.stage != "done" and not self.stop.requested:
                self._call_sampler()
                if keeper.due():
                    keeper.save(lambda: self.checkpoint(started))
            keeper.save(lambda: self.checkpoint(started))
        finally:
            if stream is not None:
                stream.close()
        result = self.result(self.elapsed_before + time.perf_counter() - started)
        if stream is not None:
            stream.finish(result)
            result.spectra = stream.spectra()
        return result

    def _segment_length(self) -> int:
        stage = self.cursor.stage
        if stage == "tune":
            return self.blocks[self.cursor.block]
        return self.par.thermalization if stage == "thermalise" else self.par.measure_every

    def _call_sampler(self) -> None:
        cursor, length, par = self.cursor, self._segment_length(), self.par
        if self.sampler is None:
            tuning = cursor.stage == "tune"
            self.sampler_scale = cursor.scale if tuning else self.scale_used
            seed = self.block_seeds[cursor.block] if tuning else par.seed
            self.sampler = make_sampler(par.sampler, par.g2, par.g4, self.sampler_scale, 1, seed, par.trajectory_steps,
                                        par.fermions, par.fermion_method)
            self.sampler_steps = 1
        if self.per_call == 0 or cursor.swept % self.per_call != 0:
            self.chunks.probe(par, self.sampler_scale, length)
            self.per_call = self.chunks.sweeps_per_call(length, cursor.swept)
        if self.per_call != self.sampler_steps:
            _engine.set_settings(self.sampler, par.g2, par.g4, self.sampler_scale, self.per_call)
            self.sampler_steps = self.per_call
        start = time.perf_counter()
        rate = _engine.update(self.sampler, self.dirac, par.eigenvalue_sweeps, par.collective_moves)
        self.chunks.record(time.perf_counter() - start, self.per_call)
        cursor.swept += self.per_call
        if self.spp:
            cursor.accepted += round(rate * self.spp * self.per_call)
        self.bar.update(self.per_call)
        if cursor.swept == length:
            self._finish_segment(length)

    def _finish_segment(self, length: int) -> None:
        cursor = self.cursor
        rate = self._rate(cursor.accepted, length)
        if cursor.stage == "tune":
            self._finish_tuning_block(rate)
        elif cursor.stage == "thermalise":
            self.thermalization_acceptance = rate
            self._enter("measure")
        else:
            self._measure(rate)
            cursor.block += 1
            if cursor.block == self.par.measurements:
                self._enter("done")
        cursor.swept = cursor.accepted = 0
        self.per_call = 0

    def _finish_tuning_block(self, rate: float) -> None:
        cursor = self.cursor
        cursor.accepted_total += cursor.accepted
        cursor.tuning_scale.append(cursor.scale)
        cursor.tuning_acceptance.append(rate)
        cursor.scale = next_scale(cursor.scale, rate, self.par.target_acceptance)
        cursor.proposed.append(cursor.scale)
        self.bar.set_postfix(scale=f"{cursor.scale:.3g}", acceptance=f"{rate:.3f}", refresh=False)
        self.sampler = None
        cursor.block += 1
        if cursor.block == len(self.blocks):
            self.scale_used = frozen_scale(cursor.proposed)
            self.thermalization_acceptance = self._rate(cursor.accepted_total, sum(self.blocks))
            self._enter("measure")

    def _enter(self, stage: str) -> None:
        self.cursor.stage, self.cursor.block = stage, 0
        if stage == "measure":
            self.bar.set_description("measuring")
        self._skip_to_done_if_nothing_to_measure()

    def _skip_to_done_if_nothing_to_measure(self) -> None:
        if self.cursor.stage == "measure" and self.cursor.block >= self.par.measurements:
            self.cursor.stage = "done"

    def _measure(self, rate: float) -> None:
        values = self.measurements.take(self.dirac, self.cursor.block, rate)
        self.bar.set_postfix(acceptance=f"{rate:.3f}", refresh=False)
        if self.callback is not None:
            self.callback(self.cursor.block, values)

    def _rate(self, accepted: int, sweeps: int) -> float:
        return accepted / (self.spp * sweeps) if self.spp and sweeps else math.nan
