"""The tempering run loop: sweeps of all replicas, exchanges, tuning of the
scales and the ladder during thermalisation, measurements after it (with the
sign of det' D and the sector of D, for the runs with fermions that record them)."""

from __future__ import annotations

import math
import time
from typing import Any

from tqdm import tqdm

from .. import _engine
from ..chain.interruption import StopRequest
from ..chain.tuning import frozen_scale, next_scale
from ..fermions import reduced_determinant_sign
from ..io.checkpoint import Checkpointer
from ..results import TemperingResult
from .exchange import moved_ladder
from .order_parameter import spectral_skewness
from .replicas import Replicas
from .result import tempering_result

__all__ = ["TemperingRun"]


class TemperingRun(Replicas):
    """Runs the replicas to the end of the run, or until a stop is requested."""

    def execute(self, bar: tqdm[Any], stop: StopRequest, keeper: Checkpointer) -> TemperingResult:
        par, started = self.par, time.perf_counter()
        total = par.thermalization + par.sweeps
        bar.update(self.sweep)
        if self.sweep >= par.thermalization:
            bar.set_description("measuring")
        while self.sweep < total and not stop.agreed(self.ranks.comm):
            self._sweep_all(self.step)
            self.sweep += self.step
            bar.update(self.step)
            sweep, thermalising = self.sweep, self.sweep <= par.thermalization
            if sweep % par.swap_every == 0:
                flavours = (par.flavours, self._log_determinants()) if par.flavours else None
                self.exchange.attempt_swaps((self.ladder, par.g4), self.trace_d2, self.trace_d4, self.swap_rng,
                                            self.block_swaps, sweep, counting=not thermalising,
                                            flavours=flavours)  # fmt: skip
            if thermalising and (par.tune or par.tune_ladder) and sweep % par.tune_interval == 0:
                self._tune()
            if sweep == par.thermalization:
                self._end_thermalisation(bar)
            if not thermalising and (sweep - par.thermalization) % par.measure_every == 0:
                self._measure()
            if keeper.due():
                keeper.save(lambda: self.state(started))
        keeper.save(lambda: self.state(started))
        return tempering_result(self, self.elapsed_before + time.perf_counter() - started)

    def _sweep_all(self, sweeps: int) -> None:
        """``sweeps`` sweeps of every replica, each with its rung's settings."""
        flavours = self.par.rung_flavours
        for r, k in enumerate(self.exchange.at):
            settings = (self.ladder[r], self.par.g4[r], self.scales[r], sweeps)
            if k in self.samplers and getattr(self.samplers[k], "flavours", 0) != flavours[r]:
                self.with_flavours(k, flavours[r], settings)
            elif k in self.samplers and self.settings[k] != settings:
                _engine.set_settings(self.samplers[k], *settings)
                self.settings[k] = settings
        local, par = self.ranks.local, self.par
        after = self.sweep + sweeps
        measuring = after > par.thermalization and (after - par.thermalization) % par.measure_every == 0
        skewness = measuring and self.skewness_on_workers
        rates, d2, d4, s3 = _engine.update_replicas([self.samplers[k] for k in local],
                                                    [self.operators[k] for k in local], self.workers,
                                                    par.eigenvalue_sweeps, skewness)  # fmt: skip
        self.skewness = dict(zip(local, s3))
        shared = self.ranks.share({k: values for k, values in zip(local, zip(rates, d2, d4))})
        self.trace_d2 = [shared[k][1] for k in range(self.par.rungs)]
        self.trace_d4 = [shared[k][2] for k in range(self.par.rungs)]
        for r, k in enumerate(self.exchange.at):
            if self.spp:
                self.block_accepted[r] += round(shared[k][0] * self.spp * sweeps)

    def _log_determinants(self) -> list[float]:
        """log|det' D| of every replica (by replica; -inf at a zero), for the exchange of a flavour ladder."""
        local: dict[int, tuple[float, ...]] = {
            k: (_engine.log_abs_reduced_determinant(self.operators[k]),) for k in self.ranks.local
        }
        shared = self.ranks.share(local)
        return [shared[k][0] for k in range(self.par.rungs)]

    def _tune(self) -> None:
        """End a tuning block: a new proposal scale per rung and, with
        ``tune_ladder``, new interior rungs."""
        par, interval = self.par, self.par.tune_interval
        for r in range(par.rungs):
            rate = self.block_accepted[r] / (self.spp * interval) if self.spp else math.nan
            self.thermalization_accepted[r] += self.block_accepted[r]
            self.block_accepted[r] = 0
            self.scale_history[r].append(self.scales[r])
            self.acceptance_history[r].append(rate)
            if par.tune:
                self.scales[r] = next_scale(self.scales[r], rate, par.target_acceptance)
            self.proposed_scales[r].append(self.scales[r])
        if par.tune_ladder:
            self.ladder = moved_ladder(self.ladder, *self.block_swaps)
        self.block_swaps = ([0] * (par.rungs - 1), [0] * (par.rungs - 1))

    def _end_thermalisation(self, bar: tqdm[Any]) -> None:
        par = self.par
        if par.tune:
            self.scales = [frozen_scale(proposed) for proposed in self.proposed_scales]
        for r in range(par.rungs):
            self.thermalization_accepted[r] += self.block_accepted[r]
        self.exchange.reset_counts()
        self.block_accepted = [0] * par.rungs
        bar.set_description("measuring")

    def _measure(self) -> None:
        par = self.par
        odd = (par.p + par.q) % 2 == 1
        order: dict[int, float] = {}
        modes: dict[int, tuple[float, ...]] = {}
        signs: dict[int, tuple[float, ...]] = {}
        sectors: dict[int, tuple[float, ...]] = {}
        counting = self.sector_count if self.sectors is not None else None
        measurement = len(self.replica_history)
        for r, k in enumerate(self.exchange.at):
            d2, d4 = self.trace_d2[k], self.trace_d4[k]
            rate = self.block_accepted[r] / (self.spp * par.measure_every) if self.spp else math.nan
            self.block_accepted[r] = 0
            for name, value in (("acceptance", rate), ("action", self.ladder[r] * d2 + par.g4[r] * d4),
                                ("trace_d2", d2), ("trace_d4", d4)):  # fmt: skip
                self.series[name][r].append(value)
            if k not in self.operators:
                continue  # another process holds this replica
            modes[r] = tuple(_engine.condensate(self.operators[k]).tolist())
            spectrum = None
            if par.spectra or self.fermion_sign is not None or (counting is not None and counting.needs_spectrum):
                spectrum = _engine.eigenvalues(self.operators[k])[:, 0]
                if par.spectra:
                    self.spectra[measurement, r] = spectrum
                if self.signed_rungs[r]:  # k odd: sign(det' D)^k = sign(det' D)
                    signs[r] = (reduced_determinant_sign(spectrum, self.kernel),)
            if counting is not None:
                sectors[r] = (counting.count(self.operators[k], spectrum),)
            if odd:
                on_workers = self.skewness_on_workers
                order[r] = self.skewness[k] if on_workers else spectral_skewness(self.spectra[measurement, r])
        self.replica_history.append(list(self.exchange.at))
        if self.trace_modes is not None:
            every = self.ranks.share(modes)
            for r in range(par.rungs):
                self.trace_modes[r].append(list(every[r]))
        if self.fermion_sign is not None:
            every_sign = self.ranks.share(signs)
            for r in range(par.rungs):
                if self.signed_rungs[r]:
                    self.fermion_sign[r].append(every_sign[r][0])
        if self.sectors is not None:
            every_sector = self.ranks.share(sectors)
            for r in range(par.rungs):
                self.sectors[r].append(int(every_sector[r][0]))
        if odd:
            shared = self.ranks.share({r: (value,) for r, value in order.items()})
            self.order.append([shared[r][0] for r in range(par.rungs)])
