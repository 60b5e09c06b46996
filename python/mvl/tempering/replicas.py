"""The replicas of a tempering run and the books kept on them, with their
checkpoints.

Replica k starts at rung k with its own operator and its own sampler (its own
ranlxd1 stream, seeded from the root seed through
``numpy.random.SeedSequence``); when it moves to another rung, the sampler
takes that rung's couplings and proposal scale. The exchange moves nothing
but rung labels. Together with the exchange generator (PCG64, from the same
root) and the books, this is all that decides how a run continues.
"""

from __future__ import annotations

import math
import time
from typing import Any

import numpy as np
import numpy.typing as npt

import _mvl

from .. import _engine
from ..chain.parameters import SEED_LIMIT
from ..chain.samplers import make_sampler, proposals_per_sweep, units_per_sweep
from ..fermions import fermion_structure, sector_count
from ..io.state import restore_sampler, sampler_state
from ..results import TemperingParameters
from .exchange import Exchange
from .ranks import Ranks

__all__ = ["Replicas", "checkpoint_parameters"]


def checkpoint_parameters(par: TemperingParameters) -> dict[str, Any]:
    """The parameters as a checkpoint records them: one by one, the ladder as lists."""
    return {name: list(value) if isinstance(value, tuple) else value for name, value in par.record().items()}


class Replicas:
    """The replicas, samplers and books of one tempering run."""

    def __init__(self, par: TemperingParameters, workers: int, package_version: str, ranks: Ranks) -> None:
        self.par, self.workers, self.package_version = par, workers, package_version
        rungs = par.rungs
        children = np.random.SeedSequence(par.seed).spawn(2 * rungs + 1)
        self.seeds = [int(child.generate_state(1, np.uint32)[0]) % SEED_LIMIT for child in children[:rungs]]
        self.swap_rng = np.random.Generator(np.random.PCG64(children[rungs]))
        self.ranks = ranks
        self.operators = {k: _mvl.DiracOperator(par.p, par.q, par.dim) for k in ranks.local}
        if par.start == "random":
            for k, dirac in self.operators.items():
                _engine.randomize(dirac, int(children[rungs + 1 + k].generate_state(1, np.uint32)[0]))
        self.samplers = {
            k: make_sampler(par.sampler, par.g2[k], par.g4[k], par.scale, 1, self.seeds[k], par.trajectory_steps,
                            par.rung_flavours[k])
            for k in ranks.local
        }
        self.ladder = list(par.g2)
        self.scales = [par.scale] * rungs
        self.settings: list[tuple[float, float, float, int] | None] = [None] * rungs  # each sampler's, as last set
        self.proposed_scales: list[list[float]] = [[] for _ in range(rungs)]
        self.exchange = Exchange.start(rungs)
        self.spp = units_per_sweep(par.sampler, proposals_per_sweep(par.p, par.q, par.dim))
        self.step = math.gcd(par.swap_every, par.measure_every, par.thermalization or par.measure_every,
                             par.tune_interval if par.tune or par.tune_ladder else par.swap_every)  # fmt: skip
        traces = ranks.share({k: (math.nan, _mvl.Action(1.0, 0.0).calculate_s(d), _mvl.Action(0.0, 1.0).calculate_s(d))
                              for k, d in self.operators.items()})  # fmt: skip
        self.trace_d2 = [traces[k][1] for k in range(rungs)]
        self.trace_d4 = [traces[k][2] for k in range(rungs)]
        self.block_accepted = [0] * rungs  # per rung, since the last tuning block or measurement
        self.block_swaps = ([0] * (rungs - 1), [0] * (rungs - 1))
        self.thermalization_accepted = [0] * rungs
        self.series: dict[str, list[list[float]]] = {
            name: [[] for _ in range(rungs)] for name in ("acceptance", "action", "trace_d2", "trace_d4")
        }
        self.spectra: dict[tuple[int, int], npt.NDArray[np.float64]] = {}  # (measurement, rung), held here
        # Per rung, a row per measurement; None for a run resumed from a checkpoint
        # that measured before the condensate was recorded.
        self.trace_modes: list[list[list[float]]] | None = [[] for _ in range(rungs)]
        # Per rung, sign(det' D) at every measurement, where it changes and k is odd (mvl.fermions).
        structure = fermion_structure(par.p, par.q, par.dim)
        self.kernel = structure.kernel
        self.signed_rungs = [structure.records_sign(k) for k in par.rung_flavours]
        self.fermion_sign: list[list[float]] | None = (
            [[] for _ in range(rungs)] if any(self.signed_rungs) else None
        )
        # Per rung, the sector of D at every measurement, with fermions where the zeros of det' D
        # separate sectors; None also for a run resumed from a checkpoint that measured without it.
        self.sector_count = sector_count(par.p, par.q, par.dim, par.fermions)
        self.sectors: list[list[int]] | None = [[] for _ in range(rungs)] if self.sector_count is not None else None
        self.replica_history: list[list[int]] = []
        self.order: list[list[float]] = []
        self.scale_history: list[list[float]] = [[] for _ in range(rungs)]
        self.acceptance_history: list[list[float]] = [[] for _ in range(rungs)]
        self.sweep = 0  # sweeps made, thermalisation included
        # The order parameter (odd p + q) comes from the worker threads, with the
        # sweeps before a measurement, unless it is read from the recorded
        # spectrum (type (1, 0) needs no spectrum: it uses traces of H).
        self.skewness_on_workers = (par.p + par.q) % 2 == 1 and ((par.p, par.q) == (1, 0) or not par.spectra)
        self.skewness: dict[int, float] = {}  # of each local replica after the last sweeps, when measured next
        self.elapsed_before = 0.0  # wall time of earlier runs that this one continues

    _SCALARS = ("sweep", "ladder", "scales", "settings", "proposed_scales", "block_accepted", "block_swaps",
                "thermalization_accepted", "series", "replica_history", "order", "scale_history",
                "acceptance_history")  # fmt: skip

    def state(self, started: float) -> dict[str, Any]:
        """Everything that decides how the run continues, for a checkpoint."""
        samplers = [sampler_state(self.samplers[k]) for k in range(self.par.rungs)]
        record: dict[str, Any] = {name: getattr(self, name) for name in self._SCALARS}
        if self.trace_modes is not None:
            record["trace_modes"] = self.trace_modes
        if self.fermion_sign is not None:
            record["fermion_sign"] = self.fermion_sign
        if self.sectors is not None:
            record["sectors"] = self.sectors
        record.update(
            kind="mvl.tempering", parameters=checkpoint_parameters(self.par), library_version=_mvl.__version__,
            package_version=self.package_version, elapsed=self.elapsed_before + time.perf_counter() - started,
            exchange=vars(self.exchange), swap_rng=self.swap_rng.bit_generator.state,
            operators=np.stack([_engine.get_matrices(self.operators[k]) for k in range(self.par.rungs)]),
            generators=np.stack([s["generator"] for s in samplers]),
            sampler_settings=[{name: value for name, value in s.items() if name != "generator"} for s in samplers],
        )  # fmt: skip
        if self.par.spectra:
            side = 2 ** ((self.par.p + self.par.q) // 2) * self.par.dim**2
            measured = len(self.replica_history)
            record["spectra"] = np.array([self.spectra[i, r] for i in range(measured) for r in range(self.par.rungs)],
                                         dtype=np.float64).reshape(measured, self.par.rungs, side)  # fmt: skip
        return record

    def with_flavours(self, k: int, flavours: int, settings: tuple[float, float, float, int]) -> None:
        """Give replica ``k``, arrived at a rung of ``flavours`` flavours, the sampler that
        :func:`mvl.run_chain` takes for them, with the rung's ``settings``; its random
        stream goes on where the replica's last sampler left it."""
        par, generator = self.par, _engine.get_generator_state(self.samplers[k])
        sampler = make_sampler(par.sampler, *settings[:3], settings[3], 0, par.trajectory_steps, flavours)
        _engine.set_generator_state(sampler, generator)
        self.samplers[k], self.settings[k] = sampler, settings

    def restore(self, saved: dict[str, Any]) -> None:
        for name in self._SCALARS:
            setattr(self, name, saved[name])
        if "trace_modes" in saved:
            self.trace_modes = saved["trace_modes"]
        elif self.replica_history:  # measured before the condensate was recorded: go on without it
            self.trace_modes = None
        if self.fermion_sign is not None:
            self.fermion_sign = [list(signs) for signs in saved["fermion_sign"]]
        if self.sectors is not None and "sectors" in saved:
            self.sectors = [[int(n) for n in counts] for counts in saved["sectors"]]
        elif self.sectors is not None and self.replica_history:  # measured before the sector was kept
            self.sectors = None
        self.settings = [None if s is None else (s[0], s[1], s[2], s[3]) for s in saved["settings"]]
        self.block_swaps = (list(saved["block_swaps"][0]), list(saved["block_swaps"][1]))
        self.elapsed_before = float(saved["elapsed"])
        self.exchange = Exchange(**saved["exchange"])
        self.swap_rng.bit_generator.state = saved["swap_rng"]
        for k, matrices in enumerate(saved["operators"]):
            _engine.set_matrices(self.operators[k], matrices)
        self.samplers = {
            k: restore_sampler({**settings, "generator": generator})
            for k, (settings, generator) in enumerate(zip(saved["sampler_settings"], saved["generators"]))
        }
        if self.par.spectra:
            self.spectra = {(i, r): row for i, rows in enumerate(saved["spectra"]) for r, row in enumerate(rows)}
