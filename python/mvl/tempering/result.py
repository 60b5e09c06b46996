"""The result of a tempering run, gathered from its replicas and books."""

from __future__ import annotations

import math

import numpy as np

from ..fermions import sign_problems
from ..results import ChainResult, TemperingResult
from ..results.condensate import h_type_count
from ..results.diagnostics import exchange_problems, frozen_chain_problems
from .replicas import Replicas
from .sectors import replica_sector_problems

__all__ = ["tempering_result"]


def tempering_result(run: Replicas, elapsed: float) -> TemperingResult:
    """The result of a run as it stands: one chain per rung, and the books of the exchange."""
    par, ex = run.par, run.exchange
    done = len(run.replica_history)
    spectra = run.ranks.collect(run.spectra) if par.spectra else {}
    chains = []
    for r in range(par.rungs):
        chain = ChainResult(par.rung(r, run.ladder, run.seeds[r]), package_version=run.package_version)
        chain.sweep = np.arange(1, done + 1, dtype=np.int64) * par.measure_every
        for name, values in run.series.items():
            setattr(chain, name, np.array(values[r], dtype=np.float64))
        if run.trace_modes is not None:
            chain.trace_modes = np.array(run.trace_modes[r], dtype=np.float64).reshape(done, h_type_count(par.p, par.q))
        if par.spectra:
            side = 2 ** ((par.p + par.q) // 2) * par.dim**2
            chain.spectra = np.array([spectra[i, r] for i in range(done)], dtype=np.float64).reshape(done, side)
        chain.scale_used = run.scales[r]
        chain.tuning_scale = np.array(run.scale_history[r], dtype=np.float64)
        chain.tuning_acceptance = np.array(run.acceptance_history[r], dtype=np.float64)
        chain.tuning_seed = np.full(len(run.scale_history[r]), run.seeds[r], dtype=np.int64)
        chain.thermalization_acceptance = (
            run.thermalization_accepted[r] / (run.spp * par.thermalization)
            if run.spp and par.thermalization else math.nan
        )
        chain.interrupted = done < par.measurements
        chain.elapsed = elapsed
        chain.warnings = frozen_chain_problems(chain)
        if run.fermion_sign is not None and run.signed_rungs[r]:
            chain.fermion_sign = np.array(run.fermion_sign[r], dtype=np.float64)
            chain.warnings += sign_problems(chain.fermion_sign)
        if run.sectors is not None:
            chain.sectors = np.array(run.sectors[r], dtype=np.int64)
        chains.append(chain)
    result = TemperingResult(
        parameters=par, chains=chains, ladder=np.array(run.ladder), g4=np.array(par.g4),
        replica=np.array(run.replica_history, dtype=np.int64).reshape(done, par.rungs),
        order_parameter=np.array(run.order).reshape(done, par.rungs) if (par.p + par.q) % 2 else None,
        swap_attempts=np.array(ex.attempts, dtype=np.int64), swap_accepted=np.array(ex.accepted, dtype=np.int64),
        round_trips=np.array(ex.round_trips, dtype=np.int64),
        round_trip_sweeps=float(np.mean(ex.trip_lengths)) if ex.trip_lengths else math.nan,
        interrupted=done < par.measurements, elapsed=elapsed, package_version=run.package_version,
    )  # fmt: skip
    result.warnings = exchange_problems(result) + replica_sector_problems(result)
    return result
