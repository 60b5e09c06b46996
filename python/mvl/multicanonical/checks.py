"""The defaults of a multicanonical run's walkers, and the refusals of its
bad parameters, before any sweep."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

import _mvl

from .. import _engine
from ..chain import SEED_LIMIT, check_normalisable
from ..chain.samplers import (check_collective_moves, check_eigenvalue_sweeps, check_fermion_method, check_fermions,
                              check_sampler)
from .result import MulticanonicalParameters
from .windows import layout

__all__ = ["HMC_FROM_DIM", "INTEGRATORS", "validate", "walker_defaults"]

# Integrators of the HMC walkers' trajectories.
INTEGRATORS = ("leapfrog", "omelyan")
# The size from which the walkers are moved by HMC by default: at (1, 3),
# N = 12 and 16, HMC walkers crossed 1.3 to 1.4 times as often per core-hour
# as single-entry sweeps (validation 5.5 and 5.8).
HMC_FROM_DIM = 12


def walker_defaults(model: tuple[int, int, int], fermions: int, saved: dict[str, Any] | None, sampler: str | None,
                    integrator: str | None, random_lengths: bool | None) -> tuple[str, str, bool]:  # fmt: skip
    """The sampler, integrator and random lengths of the walkers of (p, q, N)
    = ``model``: those given; on resume (``saved``: the checkpoint's
    parameters), the checkpoint's for those omitted; otherwise HMC from N =
    HMC_FROM_DIM, with Omelyan's integrator and random lengths, and
    single-entry sweeps below, and with fermions on the types whose zeros of
    det' D separate sectors, which HMC walkers do not cross."""
    p, q, dim = model
    if saved is not None:
        sampler = str(saved["sampler"]) if sampler is None else sampler
        integrator = str(saved.get("integrator", "leapfrog")) if integrator is None else integrator
        random_lengths = bool(saved.get("random_lengths", False)) if random_lengths is None else random_lengths
    if sampler is None:
        sectors = bool(fermions) and _engine.has_fermion_sectors(p, q)
        sampler = "hmc" if dim >= HMC_FROM_DIM and not sectors else "metropolis"
    hmc = sampler == "hmc"
    integrator = ("omelyan" if hmc else "leapfrog") if integrator is None else integrator
    return str(sampler), str(integrator), bool(hmc if random_lengths is None else random_lengths)


def validate(par: MulticanonicalParameters) -> None:
    """Refuse bad parameters with a ValueError, before any sweep."""

    def check(condition: bool, message: str) -> None:
        if not condition:
            raise ValueError(message)

    a, b = par.g2_range
    check(math.isfinite(a) and math.isfinite(b), f"the interval of g2 must be finite, got {par.g2_range}")
    check(a < b, f"the interval of g2 must run from a lower to a higher coupling, got ({a}, {b})")
    for g2 in (a, b):
        check_normalisable(g2, par.g4)
    _mvl.DiracOperator(par.p, par.q, par.dim)  # the type and size checks of the library
    check(par.sweeps >= 0 and par.thermalization >= 0, "sweeps and thermalization must be non-negative")
    check(par.measure_every >= 1, f"measure_every must be at least 1, got {par.measure_every}")
    check(par.sweeps % par.measure_every == 0,
          f"sweeps ({par.sweeps}) must be a multiple of measure_every ({par.measure_every})")  # fmt: skip
    check(0 <= par.seed < SEED_LIMIT, f"seed must lie in 0 .. {SEED_LIMIT - 1}, got {par.seed}")
    check(par.walkers >= 1, f"walkers must be at least 1, got {par.walkers}")
    check(par.start in ("identity", "random"), f"start must be 'identity' or 'random', got {par.start!r}")
    check(math.isfinite(par.scale) and par.scale > 0, f"scale must be positive, got {par.scale}")
    check(par.bins >= 3, f"bins must be at least 3, got {par.bins}")
    check(par.windows >= 1, f"windows must be at least 1, got {par.windows}")
    check(0.0 < par.overlap < 1.0, f"overlap must lie strictly between 0 and 1, got {par.overlap}")
    layout(par.bins, par.windows, par.overlap)  # refuses windows that do not overlap
    check(par.iteration_sweeps >= 1 and par.max_iterations >= 1,
          "iteration_sweeps and max_iterations must be at least 1")  # fmt: skip
    check(0.0 < par.flatness < 1.0, f"flatness must lie strictly between 0 and 1, got {par.flatness}")
    check(0.0 < par.final_modification <= par.modification < math.inf,
          f"the modifications must satisfy 0 < final_modification <= modification, got {par.final_modification} "
          f"and {par.modification}")  # fmt: skip
    check(par.range_sweeps >= 20, f"range_sweeps must be at least 20, got {par.range_sweeps}")
    if par.t2_range is not None:
        low, high = par.t2_range
        check(math.isfinite(low) and math.isfinite(high) and low < high,
              f"t2_range must run from a lower to a higher finite Tr D^2, got {par.t2_range}")  # fmt: skip
        check(high > 0.0, f"t2_range {par.t2_range} covers no sample: Tr D^2 is never negative")
    check_eigenvalue_sweeps(par.p, par.q, par.eigenvalue_sweeps)
    check_collective_moves(par.p, par.q, par.dim, par.g4, par.collective_moves)
    check_sampler(par.sampler, par.trajectory_steps)
    check_fermions(par.fermions, par.eigenvalue_sweeps)
    check_fermion_method(par.fermion_method, par.sampler, par.p, par.q, par.fermions)
    # The walkers' trajectories have no moves across the zeros of det' D, which
    # separate sectors of the number of negative eigenvalues of D on these types.
    check(not (par.fermions and par.sampler == "hmc" and _engine.has_fermion_sectors(par.p, par.q)),
          f"HMC walkers do not cross the zeros of det' D, which separate sectors of the number of negative "
          f"eigenvalues of D for type ({par.p}, {par.q}): use sampler='metropolis' with fermions")  # fmt: skip
    check(not (par.fermions and par.collective_moves),
          "collective moves do not sample the fermion determinant: use collective_moves=0 with fermions")  # fmt: skip
    check(par.integrator in INTEGRATORS, f"integrator must be one of {', '.join(INTEGRATORS)}, got {par.integrator!r}")
    check(par.sampler == "hmc" or (par.integrator == "leapfrog" and not par.random_lengths),
          "integrator and random_lengths choose the trajectories of sampler='hmc'")  # fmt: skip
    if par.heat_kernel_t is not None:
        t = np.asarray(par.heat_kernel_t)
        check(t.size > 0 and bool(np.all(np.isfinite(t) & (t > 0))),
              f"heat_kernel_t must be a non-empty grid of finite positive scales, got {par.heat_kernel_t}")  # fmt: skip
    check(par.heat_kernel_probes >= 0, f"heat_kernel_probes must be 0 (eigenvalues) or a number of probes, got "
          f"{par.heat_kernel_probes}")  # fmt: skip

