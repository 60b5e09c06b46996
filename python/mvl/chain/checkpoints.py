"""The state of a chain between two sampler calls: its checkpoints, and the
result it gives when the run stops.

With the operator, the sampler's state (its generator and settings) and the
measurements so far, :class:`Cursor` fixes the rest of the chain: a chain
restored from a checkpoint continues bit for bit as if it had never stopped.
"""

from __future__ import annotations

import dataclasses
import math
import time
from dataclasses import dataclass, field, fields
from typing import Any

import numpy as np

import _mvl

from ..io.state import operator_state, restore_operator, restore_sampler, sampler_state
from ..results import ChainParameters, ChainResult
from ..fermions import sign_problems
from ..results.diagnostics import frozen_chain_problems
from .measurement import Measurements
from .parameters import derive_seeds
from .tuning import tuning_blocks

__all__ = ["STAGES", "ChainState", "Cursor"]

STAGES = ("tune", "thermalise", "measure", "done")


@dataclass
class Cursor:
    """Where a chain stands between two sampler calls."""

    stage: str  # one of STAGES
    block: int = 0  # tuning block, or measurement, in progress
    swept: int = 0  # sweeps made of it so far
    accepted: int = 0  # proposals accepted in them
    accepted_total: int = 0  # over the finished tuning blocks
    scale: float = math.nan  # the tuning scale of the block in progress
    proposed: list[float] = field(default_factory=list)  # scale proposed after each tuning block
    tuning_acceptance: list[float] = field(default_factory=list)
    tuning_scale: list[float] = field(default_factory=list)


class ChainState:
    """Everything that decides how a chain continues."""

    def __init__(
        self, par: ChainParameters, dirac: _mvl.DiracOperator, versions: dict[str, str], measurements: Measurements
    ) -> None:
        self.par, self.dirac, self.versions, self.measurements = par, dirac, versions, measurements
        first = "tune" if par.tune else "thermalise" if par.thermalization else "measure"
        self.blocks = tuning_blocks(par) if par.tune else []  # sweeps of each tuning block
        self.block_seeds = derive_seeds(par.seed, len(self.blocks)) if par.tune else []
        self.cursor = Cursor(stage=first, scale=par.scale)
        self.scale_used = math.nan if par.tune else par.scale
        self.thermalization_acceptance = math.nan
        self.sampler: Any = None  # a Metropolis or a HybridMonteCarlo
        self.sampler_scale = math.nan
        self.sampler_steps = 0
        self.elapsed_before = 0.0  # wall time of the runs this one continues
        self.streamed_before: int | None = None  # measurements in the chain file that a checkpoint vouches for

    def checkpoint(self, started: float) -> dict[str, Any]:
        """The checkpoint of the chain as it stands; this run started at ``started`` (perf_counter)."""
        stream = self.measurements.stream
        if stream is not None:
            stream.flush()  # what the checkpoint counts must be on disk first
        record: dict[str, Any] = {
            "kind": "mvl.chain",
            "parameters": dataclasses.asdict(self.par),
            **self.versions,
            **{f.name: getattr(self.cursor, f.name) for f in fields(Cursor)},
            "scale_used": self.scale_used,
            "thermalization_acceptance": self.thermalization_acceptance,
            "elapsed": self.elapsed_before + time.perf_counter() - started,
            "streamed": None if stream is None else stream.count,
            "operator": operator_state(self.dirac),
            **self.measurements.state(),
        }
        if self.sampler is not None:
            record.update({f"sampler_{k}": v for k, v in sampler_state(self.sampler).items()})
        return record

    def restore(self, saved: dict[str, Any]) -> None:
        """Continue from a checkpoint made by :meth:`checkpoint`."""
        self.cursor = Cursor(**{f.name: saved[f.name] for f in fields(Cursor)})
        self.scale_used = float(saved["scale_used"])
        self.thermalization_acceptance = float(saved["thermalization_acceptance"])
        self.elapsed_before = float(saved["elapsed"])
        self.streamed_before = saved["streamed"]
        self.measurements.restore(saved)
        restore_operator(self.dirac, saved["operator"])
        if "sampler_generator" in saved:
            sampler = {k.removeprefix("sampler_"): v for k, v in saved.items() if k.startswith("sampler_")}
            self.sampler = restore_sampler(sampler)
            self.sampler_scale, self.sampler_steps = float(sampler["scale"]), int(sampler["num_steps"])

    def sweeps_done(self) -> int:
        """Sweeps made so far, thermalisation included."""
        cursor = self.cursor
        if cursor.stage == "tune":
            return sum(self.blocks[: cursor.block]) + cursor.swept
        if cursor.stage == "thermalise":
            return cursor.swept
        measured = self.par.thermalization + cursor.block * self.par.measure_every
        return measured + (cursor.swept if cursor.stage == "measure" else 0)

    def result(self, elapsed: float) -> ChainResult:
        """The chain as far as it went, ``elapsed`` seconds of wall time in all."""
        cursor, done = self.cursor, self.measurements.count
        result = ChainResult(self.par, package_version=self.versions["package_version"])
        self.measurements.fill(result)
        result.scale_used = self.scale_used
        result.tuning_scale = np.array(cursor.tuning_scale, dtype=np.float64)
        result.tuning_acceptance = np.array(cursor.tuning_acceptance, dtype=np.float64)
        result.tuning_seed = np.array(self.block_seeds[: len(cursor.tuning_scale)], dtype=np.int64)
        result.thermalization_acceptance = self.thermalization_acceptance
        result.interrupted = done < self.par.measurements
        result.elapsed = elapsed
        result.warnings = frozen_chain_problems(result)
        if result.fermion_sign is not None:
            result.warnings += sign_problems(result.fermion_sign)
        counting = self.measurements.sector_count
        if result.sectors is not None and counting is not None:
            result.warnings += counting.problems(result.sectors)
        return result
