"""What a chain may be asked to do: the checks of its parameters, and the
seeds derived from one root."""

from __future__ import annotations

import math

import numpy as np

from ..results import ChainParameters
from .samplers import check_collective_moves, check_eigenvalue_sweeps, check_fermion_method, check_fermions, check_sampler

__all__ = ["SEED_LIMIT", "STARTS", "check", "check_normalisable", "derive_seeds", "start_seed", "validate"]

SEED_LIMIT = 2**32  #: the sampler's seed is an unsigned 32-bit integer below this
STARTS = ("identity", "random")  # a chain's first configuration


def check(condition: bool, message: str) -> None:
    if not condition:
        raise ValueError(message)


def check_normalisable(g2: float, g4: float) -> None:
    r"""Refuse couplings whose weight exp(-S) cannot be normalised.

    S = g2 Tr D^2 + g4 Tr D^4 is bounded below exactly when g4 > 0, or g4 = 0
    and g2 > 0 (a Gaussian weight); otherwise S runs to minus infinity along
    some direction and a chain drifts without bound.

    Parameters
    ----------
    g2, g4 : float
        The couplings.

    Raises
    ------
    ValueError
        Couplings that are not finite, or a weight that cannot be normalised.

    See Also
    --------
    mvl.run_chain : Which refuses such couplings before the first sweep.

    Examples
    --------
    >>> from mvl.chain import check_normalisable
    >>> check_normalisable(-2.5, 1.0)
    >>> check_normalisable(1.0, -0.1)
    Traceback (most recent call last):
    ...
    ValueError: the weight exp(-S) with g2 = 1.0, g4 = -0.1 cannot be normalised: S = g2 Tr D^2 + g4 Tr D^4 is unbounded below unless g4 > 0, or g4 = 0 and g2 > 0
    """
    check(
        math.isfinite(g2) and math.isfinite(g4),
        f"couplings must be finite, got g2 = {g2}, g4 = {g4}",
    )
    check(
        g4 > 0.0 or (g4 == 0.0 and g2 > 0.0),
        f"the weight exp(-S) with g2 = {g2}, g4 = {g4} cannot be normalised: S = g2 Tr D^2 + g4 Tr D^4 "
        "is unbounded below unless g4 > 0, or g4 = 0 and g2 > 0",
    )


def validate(par: ChainParameters) -> None:
    check(par.sweeps >= 0, f"sweeps must be non-negative, got {par.sweeps}")
    check(par.measure_every >= 1, f"measure_every must be at least 1, got {par.measure_every}")
    check(
        par.sweeps % par.measure_every == 0,
        f"sweeps ({par.sweeps}) must be a multiple of measure_every ({par.measure_every})",
    )
    check(par.thermalization >= 0, f"thermalization must be non-negative, got {par.thermalization}")
    check(math.isfinite(par.scale) and par.scale > 0, f"scale must be positive, got {par.scale}")
    check(0 <= par.seed < SEED_LIMIT, f"seed must lie in 0 .. {SEED_LIMIT - 1}, got {par.seed}")
    check(par.start in STARTS, f"start must be one of {', '.join(STARTS)}, got {par.start!r}")
    check_normalisable(par.g2, par.g4)
    check_sampler(par.sampler, par.trajectory_steps)
    check_eigenvalue_sweeps(par.p, par.q, par.eigenvalue_sweeps)
    check_collective_moves(par.p, par.q, par.dim, par.g4, par.collective_moves)
    check_fermions(par.fermions, par.eigenvalue_sweeps)
    check_fermion_method(par.fermion_method, par.sampler, par.p, par.q, par.fermions)
    if par.fermions and par.collective_moves:
        raise ValueError("collective moves do not sample the fermion determinant: use collective_moves=0 with fermions")
    if par.tune:
        check(
            0.0 < par.target_acceptance < 1.0,
            f"target acceptance must lie strictly between 0 and 1, got {par.target_acceptance}",
        )
        check(par.tune_interval >= 1, f"tune_interval must be at least 1, got {par.tune_interval}")
        check(
            par.thermalization >= par.tune_interval,
            f"tuning the scale needs at least one block of {par.tune_interval} "
            f"thermalisation sweeps, got thermalization = {par.thermalization}",
        )


def derive_seeds(root: int, count: int) -> list[int]:
    """Derive ``count`` independent sampler seeds from one root seed.

    ``numpy.random.SeedSequence(root).spawn(count)``, each child reduced to the
    sampler's unsigned 32-bit seed: the seeds of the points of a scan.

    Parameters
    ----------
    root : int
        The root seed, a non-negative integer.
    count : int
        The number of seeds.

    Returns
    -------
    list of int
        ``count`` seeds, each in 0 .. 2^32 - 1.

    See Also
    --------
    mvl.scan : Whose point i runs with the i-th seed.

    Examples
    --------
    >>> from mvl import derive_seeds
    >>> seeds = derive_seeds(7, 3)
    >>> len(seeds), len(set(seeds)), derive_seeds(7, 3) == seeds
    (3, 3, True)
    """
    children = np.random.SeedSequence(root).spawn(count)
    return [int(child.generate_state(1, np.uint32)[0]) for child in children]


def start_seed(seed: int) -> int:
    """The seed of the random matrices a chain with ``seed`` starts from.

    It comes from SeedSequence((seed, 1)): an entropy of two words, which
    neither the chain's own seed nor the tuning blocks' seeds
    (SeedSequence(seed).spawn(...)) share, so the start is independent of
    every stream of the chain.
    """
    return int(np.random.SeedSequence((seed, 1)).generate_state(1, np.uint32)[0])
