"""The two sampling algorithms behind chains, scans and tempering runs.

* ``"metropolis"``: single-entry Metropolis (``_mvl.Metropolis``); one call
  makes ``calls`` sweeps of n N^2 - n_L proposals of width ``scale``.
* ``"hmc"``: Hybrid Monte Carlo (``mvl._engine.HybridMonteCarlo``); one call
  makes ``calls`` trajectories of ``trajectory_steps`` leapfrog steps whose
  step size is drawn uniformly in ``scale`` [1 - 0.5, 1 + 0.5]: the jitter keeps
  trajectories off the half period of a mode, where x -> -x leaves Tr D^2
  unchanged and tau_int of even observables grows.

Either can be followed, for the types with one matrix, by eigenvalue moves
(``eigenvalue_sweeps`` per sweep or trajectory; ``mvl._engine.eigenvalue_sweeps``):
each sweep of them moves the N eigenvalues of the matrix one at a time, each
drawn from a close fit of its exact conditional density, which crosses the
gaps of the spectrum that single-entry updates cross only through states of
low weight, and then reflects the matrix (M -> -M) with probability 1/2.
Near the transition of (1, 0) this is what equilibrates the chain (tau_int of
Tr D^2 at N = 10, g2 = -3.2: 3 sweeps with one sweep of moves per sweep,
190 without).

Either can also be followed by rounds of collective moves
(``collective_moves`` per sweep or trajectory; ``mvl._engine.collective_moves``):
the trace mode Tr M_k / N of each H-type matrix, which shifts D by a
multiple of Gamma_k (x) 1 (x) 1 and so enters S as a quartic, and the
dilatation D -> r D, each drawn from its exact conditional density.

With ``fermions`` = k > 0 the Metropolis sampler is
``mvl._engine.FermionMetropolis``, which samples ``exp(-S) |det' D|^k`` (the same
proposals, each accepted with the exact ratio of determinants), and the HMC
sampler is ``mvl._engine.FermionHybridMonteCarlo``: trajectories under
``S - k log |det' D|``, each followed, where the number of negative eigenvalues of
D varies (``mvl._engine.has_fermion_sectors``), by moves across the zeros of
det' D that the trajectories cannot cross: N eigenvalue reflections and N
draws of single eigenvalues from their conditional density for (1, 0),
otherwise a FermionMetropolis sweep after one trajectory in
``FERMION_CROSSING_INTERVAL``, of proposal scale ``scale`` sqrt(trajectory_steps)
(about how far a trajectory moves an entry). The eigenvalue moves and the
collective moves know only exp(-S) and refuse fermions.

With ``fermion_method="pseudofermion"`` and even k = 2 m, on the types without
structural kernel and without sectors, the HMC sampler is
``mvl._engine.PseudofermionHybridMonteCarlo`` instead: before each trajectory
m fields phi = D eta (eta standard complex Gaussian, the exact heat bath of
exp(-phi^H D^-2 phi)), then trajectories under S + sum phi^H D^-2 phi with the
force from conjugate gradients on D^2 with the matrix-free D, to the relative
residual ``PSEUDOFERMION_FORCE_TOLERANCE``, and the accept step with the
action solved to ``PSEUDOFERMION_ACTION_TOLERANCE``. It forms no dense D.

All of them sample exp(-S) exactly, both are reproducible from their seed, and
:mod:`mvl.io.state` saves and restores either exactly. For chains, scans and
tempering a "sweep" of HMC is one trajectory.
"""

from __future__ import annotations

from math import comb
from typing import Any

import _mvl

from .. import _engine

__all__ = [
    "DEFAULT_TARGET",
    "FERMION_CROSSING_INTERVAL",
    "FERMION_METHODS",
    "HMC_JITTER",
    "PSEUDOFERMION_ACTION_TOLERANCE",
    "PSEUDOFERMION_FORCE_TOLERANCE",
    "PSEUDOFERMION_FROM_SIDE",
    "SAMPLERS",
    "check_collective_moves",
    "check_eigenvalue_sweeps",
    "check_fermion_method",
    "check_fermions",
    "make_sampler",
    "pseudofermions_apply",
    "resolve_fermion_method",
    "resolve_sampler",
    "proposals_per_sweep",
    "units_per_sweep",
]

SAMPLERS = ("metropolis", "hmc")
# Acceptance aimed at by the tuning of the scale, unless the caller sets one.
DEFAULT_TARGET = {"metropolis": 0.4, "hmc": 0.8}
# Relative jitter of the HMC step size, against resonances of fixed-length trajectories.
HMC_JITTER = 0.5
# One zero-crossing FermionMetropolis sweep per this many HMC trajectories, on
# the types with sectors other than (1, 0).
FERMION_CROSSING_INTERVAL = 4
# How HMC with fermions gives the determinant's force: dense D^{-1}, or pseudofermions.
FERMION_METHODS = ("dense", "pseudofermion")
# Relative CG residuals of the pseudofermion solves: loose in the force, which
# costs acceptance only, tight in the accept step, whose action must be exact
# to far below the statistical errors (PseudofermionHybridMonteCarlo).
PSEUDOFERMION_FORCE_TOLERANCE = 1e-7
PSEUDOFERMION_ACTION_TOLERANCE = 1e-11
# By default HMC chains use pseudofermions where they apply and D has at least this side d N^2.
PSEUDOFERMION_FROM_SIDE = 256


def resolve_sampler(kind: str | None, fermions: int) -> str:
    """The sampler a run uses: ``kind`` when given; by default (None) "hmc"
    with fermions, whose trajectories with zero-crossing moves gave 3.7x to
    120x the independent samples per second of FermionMetropolis in
    ``bench/fermions.py``, and "metropolis" without."""
    if kind is not None:
        return kind
    return "hmc" if fermions > 0 else "metropolis"


def check_sampler(kind: str, trajectory_steps: int) -> None:
    if kind not in SAMPLERS:
        raise ValueError(f"sampler must be one of {', '.join(SAMPLERS)}, got {kind!r}")
    if kind == "hmc" and trajectory_steps < 1:
        raise ValueError(f"trajectory_steps must be at least 1, got {trajectory_steps}")


def check_eigenvalue_sweeps(p: int, q: int, eigenvalue_sweeps: int) -> None:
    """Eigenvalue moves exist for the types with one matrix, (1, 0) and (0, 1)."""
    if eigenvalue_sweeps < 0:
        raise ValueError(f"eigenvalue_sweeps must be non-negative, got {eigenvalue_sweeps}")
    if eigenvalue_sweeps > 0 and p + q != 1:
        raise ValueError(f"eigenvalue moves need a type with one matrix, (1, 0) or (0, 1), got ({p}, {q})")


def check_collective_moves(p: int, q: int, dim: int, g4: float, collective_moves: int) -> None:
    """Collective moves need g4 > 0 and more than two degrees of freedom."""
    if collective_moves < 0:
        raise ValueError(f"collective_moves must be non-negative, got {collective_moves}")
    if collective_moves > 0 and not g4 > 0.0:
        raise ValueError(f"collective moves need g4 > 0, got {g4}")
    if collective_moves > 0 and proposals_per_sweep(p, q, dim) <= 2:
        raise ValueError(f"collective moves need more than two degrees of freedom, ({p}, {q}) at N = {dim} has "
                         f"{proposals_per_sweep(p, q, dim)}")


def check_fermions(fermions: int, eigenvalue_sweeps: int) -> None:
    """Fermions (k flavours, k >= 0) are sampled by Metropolis or HMC, without eigenvalue moves."""
    if fermions < 0:
        raise ValueError(f"fermions must be a non-negative number of flavours, got {fermions}")
    if fermions > 0 and eigenvalue_sweeps > 0:
        raise ValueError(f"fermions = {fermions} cannot be combined with eigenvalue moves, which sample exp(-S) alone")


def pseudofermions_apply(kind: str, p: int, q: int, fermions: int) -> bool:
    """Whether pseudofermions sample this weight: HMC, even k > 0, no sectors, no kernel."""
    return (kind == "hmc" and fermions > 0 and fermions % 2 == 0 and not _engine.has_fermion_sectors(p, q)
            and _engine.structural_kernel_dimension(p, q, 2) == 0)  # fmt: skip


def resolve_fermion_method(method: str | None, kind: str, p: int, q: int, dim: int, fermions: int) -> str:
    """The fermion method a chain uses: ``method`` when given; by default
    (None) "pseudofermion" where it samples the weight and D has side
    d N^2 >= ``PSEUDOFERMION_FROM_SIDE``, else "dense".

    In ``bench/pseudofermions.py`` ((1, 3), k = 2, g2 = -1) pseudofermions
    gave 1.8x to 2.6x the independent samples of Tr D^2 per second of the
    dense force at N = 8 (side 256), 3.2x to 6.3x at N = 12 and at least 13x
    at N = 16 (validation 7.7); the cost of both depends on the side of D,
    so the threshold is set on the side for every type.

    Parameters
    ----------
    method : str or None
        "dense", "pseudofermion", or None for the default.
    kind : str
        The sampler, "metropolis" or "hmc".
    p, q : int
        The Clifford type.
    dim : int
        N.
    fermions : int
        The number of flavours k.

    Returns
    -------
    str
        "dense" or "pseudofermion".

    Examples
    --------
    >>> from mvl.chain.samplers import resolve_fermion_method
    >>> resolve_fermion_method(None, "hmc", 1, 3, 8, 2), resolve_fermion_method(None, "hmc", 1, 3, 4, 2)
    ('pseudofermion', 'dense')
    >>> resolve_fermion_method(None, "hmc", 1, 0, 16, 2)
    'dense'
    """
    if method is not None:
        return method
    if not pseudofermions_apply(kind, p, q, fermions):
        return "dense"
    side = 2 ** ((p + q) // 2) * dim * dim  # d N^2, d = 2^floor((p + q) / 2) the size of the gammas
    return "pseudofermion" if side >= PSEUDOFERMION_FROM_SIDE else "dense"


def check_fermion_method(method: str, kind: str, p: int, q: int, fermions: int) -> None:
    """Pseudofermions need HMC, an even number of flavours and a type without
    structural kernel and without sectors (p - q != 1 mod 4).

    Parameters
    ----------
    method : str
        "dense" or "pseudofermion".
    kind : str
        The sampler, "metropolis" or "hmc".
    p, q : int
        The Clifford type.
    fermions : int
        The number of flavours k; with k = 0 any valid method is accepted.

    Raises
    ------
    ValueError
        An unknown method, or "pseudofermion" where it does not sample the weight.

    Examples
    --------
    >>> from mvl.chain.samplers import check_fermion_method
    >>> check_fermion_method("pseudofermion", "hmc", 1, 3, 2)
    >>> check_fermion_method("pseudofermion", "hmc", 1, 0, 2)
    Traceback (most recent call last):
    ...
    ValueError: pseudofermions need a type without sectors of negative eigenvalues of D (p - q != 1 mod 4), got (1, 0)
    """
    if method not in FERMION_METHODS:
        raise ValueError(f"fermion_method must be one of {', '.join(FERMION_METHODS)}, got {method!r}")
    if method == "dense" or fermions == 0 or pseudofermions_apply(kind, p, q, fermions):
        return
    if kind != "hmc":
        raise ValueError(f"pseudofermions are a method of HMC: use sampler='hmc', got {kind!r}")
    if fermions % 2 != 0:
        raise ValueError(f"pseudofermions need an even number of flavours, got {fermions}")
    if _engine.has_fermion_sectors(p, q):
        raise ValueError(f"pseudofermions need a type without sectors of negative eigenvalues of D (p - q != 1 mod 4), "
                         f"got ({p}, {q})")
    raise ValueError(f"pseudofermions need a type without structural kernel, got ({p}, {q})")


def make_sampler(
    kind: str, g2: float, g4: float, scale: float, calls: int, seed: int, trajectory_steps: int, fermions: int = 0,
    fermion_method: str = "dense",
) -> Any:
    """A sampler of the given kind, making ``calls`` sweeps (trajectories) per
    call; with ``fermions`` > 0 one of ``exp(-S) |det' D|^fermions``, for HMC
    by the dense force or by pseudofermions (``fermion_method``)."""
    if fermions > 0 and kind == "hmc" and fermion_method == "pseudofermion":
        return _engine.PseudofermionHybridMonteCarlo(g2, g4, scale, trajectory_steps, calls, seed, HMC_JITTER, fermions,
                                                     PSEUDOFERMION_FORCE_TOLERANCE, PSEUDOFERMION_ACTION_TOLERANCE)
    if fermions > 0 and kind == "hmc":
        return _engine.FermionHybridMonteCarlo(g2, g4, scale, trajectory_steps, calls, seed, HMC_JITTER, fermions,
                                               FERMION_CROSSING_INTERVAL, scale * trajectory_steps**0.5)
    if fermions > 0:
        return _engine.FermionMetropolis(g2, g4, scale, calls, seed, fermions)
    if kind == "hmc":
        return _engine.HybridMonteCarlo(g2, g4, scale, trajectory_steps, calls, seed, HMC_JITTER)
    return _mvl.Metropolis(g2, g4, scale, calls, seed)


def units_per_sweep(kind: str, proposals_per_sweep: int) -> int:
    """What an acceptance rate of one sweep counts: proposals, or one trajectory."""
    return 1 if kind == "hmc" else proposals_per_sweep


def proposals_per_sweep(p: int, q: int, dim: int) -> int:
    """Single-entry proposals in one sweep of the sampler: n N^2 - n_L.

    This is also the number of real degrees of freedom of the random matrices
    (an L-type matrix enters D through a commutator, so its trace drops out),
    the right-hand side of the Schwinger-Dyson identity
    <2 g2 Tr D^2 + 4 g4 Tr D^4> = n N^2 - n_L.

    Parameters
    ----------
    p, q : int
        The Clifford type (p, q).
    dim : int
        N, the size of the random matrices.

    Returns
    -------
    int
        The count n N^2 - n_L; 0 for type (0, 0).

    See Also
    --------
    mvl.run_chain : Whose Metropolis sweep makes this many proposals.

    Notes
    -----
    The :math:`n = 2^{p+q-1}` random matrices belong to the odd products of the
    p + q gamma matrices. A product of k gammas, a of them anti-Hermitian, is
    Hermitian (H-type) when :math:`a + k(k-1)/2` is even and anti-Hermitian
    (L-type, entering D multiplied by i) otherwise; :math:`n_L` counts the
    latter.

    Examples
    --------
    >>> from mvl import proposals_per_sweep
    >>> proposals_per_sweep(1, 0, 10), proposals_per_sweep(1, 3, 10)
    (100, 794)
    """
    if p + q == 0:
        return 0
    n_l = 0
    for h in range(p + 1):
        for a in range(q + 1):
            k = h + a
            if k % 2 == 1 and (a + k * (k - 1) // 2) % 2 == 1:
                n_l += comb(p, h) * comb(q, a)
    return (1 << (p + q - 1)) * dim * dim - n_l
