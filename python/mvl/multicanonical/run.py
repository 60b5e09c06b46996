"""The multicanonical run: choose the range, find W, then walk under the frozen W.

1. Range: a tuned canonical chain at each end of the interval [g2_a, g2_b]
   gives the range of Tr D^2 to flatten (from the lowest values at g2_b to
   the highest at g2_a), the first guess of W (:func:`~mvl.multicanonical.weight.initial_weight`) and
   the proposal scale or HMC step size (the geometric mean of the two tuned
   ones; an HMC walker adapts its own step during the recursion,
   :mod:`.step_size`).
2. Recursion: all walkers sample exp(-W - g4 Tr D^4). First they explore:
   after every sweep each walker's Tr D^2 raises W at its bin by ln f
   (Wang-Landau), and ln f is halved whenever the histogram of the visits is
   flat, until it is small. Then W is refined by Berg's recursion over
   iterations that sample a fixed W (twice as long after one that left a bin
   empty), and frozen as soon as an iteration's histogram is flat: W is
   then proven by a Markov chain that sampled it, not by one that moved it.
3. Production: thermalisation and measured sweeps under the frozen W.

With ``windows`` > 1 the range is cut into overlapping windows
(:mod:`.windows`), each with its own walkers, W and recursion; walkers of
neighbouring windows exchange windows after every sweep, in the recursion
and in the production alike. The production stays windowed, so that a walk
across a window keeps its k^2 gain, while configurations cross the whole
range through the exchanges; the canonical answers reweight the pooled
samples of all windows, and the pieces of W joined at the overlaps give one
W over the whole range.

Every walker has its own operator and generator, seeded from the root seed,
and the run is the same bit for bit for any number of workers and ranks
(:mod:`.walkers`). The stages live in their own modules: the range
(:mod:`.range_chains`), the recursion (:mod:`.recursion_stage`), the
production (:mod:`.production`), and the run through them with its result
and checkpoints (:mod:`.walk`); the parameters are checked in
:mod:`.checks`. The run stops between sweeps on Ctrl-C and keeps checkpoints
from which it continues exactly.
"""

from __future__ import annotations

import os
import secrets
from operator import index
from typing import Any

import numpy as np
import numpy.typing as npt

import _mvl

from ..chain.interruption import StopRequest
from ..chain.progress import progress_bar
from ..io.checkpoint import open_checkpoint, prepare_checkpoint
from ..tempering.ranks import Ranks
from .checks import validate
from .heat_kernel import resolve_probes
from .result import MulticanonicalParameters, MulticanonicalResult
from .walk import KIND, Walk, parameters_record

__all__ = ["run_multicanonical"]


def run_multicanonical(
    p: int,
    q: int,
    dim: int,
    g2_range: tuple[float, float],
    g4: float,
    *,
    sweeps: int,
    thermalization: int,
    measure_every: int = 1,
    seed: int | None = None,
    walkers: int | None = None,
    start: str = "identity",
    scale: float = 0.2,
    sampler: str = "metropolis",
    trajectory_steps: int = 10,
    integrator: str = "leapfrog",
    random_lengths: bool = False,
    bins: int = 40,
    iteration_sweeps: int = 200,
    max_iterations: int = 500,
    flatness: float = 0.5,
    modification: float = 0.2,
    final_modification: float = 0.01,
    range_sweeps: int = 2000,
    t2_range: tuple[float, float] | None = None,
    eigenvalue_sweeps: int | None = None,
    windows: int = 1,
    overlap: float = 0.5,
    workers: int | None = None,
    comm: Any = None,
    progress: bool | None = None,
    checkpoint: str | os.PathLike[str] | None = None,
    checkpoint_every: float = 60.0,
    resume: bool = False,
    heat_kernel_t: npt.ArrayLike | None = None,
    heat_kernel_probes: int | None = None,
) -> MulticanonicalResult:
    """Multicanonical sampling in Tr D^2 across the interval ``g2_range`` = (g2_a, g2_b).

    The walkers sample exp(-W(Tr D^2) - g4 Tr D^4) with a weight W that makes
    the distribution of Tr D^2 flat over the range that the canonical
    ensembles of every g2 in the interval occupy (see
    :mod:`mvl.multicanonical`), so that they cross the barrier of a
    first-order transition freely; the result reweights to any g2 of the
    interval (:func:`mvl.reweight`, :meth:`MulticanonicalResult.coexistence`).

    ``walkers``: independent walkers sharing W (default: the cores this
    process may use), in each window; ``workers``: threads running them
    (default the same; the result does not depend on it). ``windows``: the
    number of overlapping windows the range of Tr D^2 is cut into, each
    with ``walkers`` walkers of its own, neighbours sharing about
    ``overlap`` of their bins (see :mod:`mvl.multicanonical.windows`);
    1: one W over the whole range. ``comm``: an mpi4py communicator to
    spread the walkers over its ranks (walker w on rank w mod size, each
    rank running its walkers on ``workers`` threads; start the program
    under ``mpiexec``, every rank calling with the same arguments; every rank
    returns the whole result, the same bit for bit as in one process). ``start``: "identity" or "random"
    (Gaussian matrices from seeds derived from ``seed``), for the walkers and
    for the canonical chains at the interval's ends. ``scale``: the
    starting proposal scale of the canonical chains at the ends, which tune
    it; the walkers use the geometric mean of the two tuned scales.
    ``sampler``: "metropolis" (single-entry sweeps) or "hmc" (Hybrid Monte
    Carlo under W, one trajectory of ``trajectory_steps`` steps per sweep,
    ``scale`` its starting step size). ``integrator`` (HMC only):
    "leapfrog" or "omelyan" (Omelyan's second-order minimum-norm scheme:
    two gradients a step, an energy error several times smaller);
    ``random_lengths`` (HMC only): each trajectory draws its number of
    steps uniformly from 1 .. 2 ``trajectory_steps`` - 1, which breaks the
    resonances of a fixed length. All of them sample the same weight
    exactly; which crosses the range faster per second depends on the type
    and N (measured in the validation pages).
    ``t2_range``: the range of Tr D^2 to flatten, instead of the one chosen
    from the canonical chains (which still run, for the first W and the
    scale); refused if none of their samples falls inside it.
    ``bins``, ``iteration_sweeps``, ``max_iterations``, ``flatness``,
    ``modification``, ``final_modification``: the recursion (see
    :class:`MulticanonicalParameters`); a recursion that ends without a flat
    histogram under a fixed W warns, and the run goes on with the last W;
    walkers that have not entered the range of W for 10 looks in a row
    (``EMPTY_LOOKS_WARNING``) are warned about at once (the chains at the
    interval's ends then stayed in one phase).
    ``eigenvalue_sweeps``: sweeps of eigenvalue moves, under the same W,
    after every sweep; by default 1 for the one-matrix types (1, 0) and
    (0, 1), 0 otherwise. ``sweeps`` (a multiple of ``measure_every``) and
    ``thermalization``: the production run under the frozen W.

    Ctrl-C stops after the current sweeps and returns what was measured,
    marked ``interrupted``. ``checkpoint``, ``checkpoint_every``, ``resume``:
    as for :func:`mvl.run_chain`; a resumed run ends as the uninterrupted one,
    bit for bit (under MPI rank 0 writes the checkpoint, and every rank
    resumes from it). Bad input raises ValueError before any sweep.

    ``heat_kernel_t``: a grid of positive t on which every measurement of
    every walker records K(t) = Tr e^{-t D^2} with K' and K'' (the result's
    ``heat_kernel``, reweighted by
    :meth:`MulticanonicalResult.reweighted_heat_kernel` and
    :meth:`MulticanonicalResult.heat_kernel_by_phase`); None records
    nothing, and the run is then the same as without the option.
    ``heat_kernel_probes``: 0 computes them from the eigenvalues of D, k >= 1
    estimates them from k stochastic Lanczos probes of each operator
    (:func:`mvl.spectral.stochastic.heat_kernel_probe_samples`, a generator
    of its own for every walker and measurement); by default the eigenvalues
    up to a side d N^2 of 256 (:data:`~mvl.multicanonical.heat_kernel.EXACT_SIDE_LIMIT`), else
    2 probes; without ``heat_kernel_t`` it is ignored. The recorded values do
    not depend on ``workers`` or ranks and are kept in checkpoints.

    Every measurement also records every walker's condensate c_k = Tr M_k / N
    of the H-type matrices (the result's ``condensate``, shape (walkers,
    measurements, n_H)). A run resumed from a checkpoint of an earlier
    version that had measured without it records none (``condensate`` None).
    """
    from .. import __version__

    saved = open_checkpoint(checkpoint, resume, KIND)
    if seed is None:
        seed = int(saved["parameters"]["seed"]) if saved is not None else secrets.randbits(32)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    par = MulticanonicalParameters(
        p=index(p), q=index(q), dim=index(dim), g2_range=(float(g2_range[0]), float(g2_range[1])), g4=float(g4),
        sweeps=index(sweeps), thermalization=index(thermalization), measure_every=index(measure_every),
        seed=index(seed), walkers=index(cores if walkers is None else walkers), start=str(start), scale=float(scale),
        bins=index(bins), iteration_sweeps=index(iteration_sweeps), max_iterations=index(max_iterations),
        flatness=float(flatness), modification=float(modification), final_modification=float(final_modification),
        range_sweeps=index(range_sweeps),
        t2_range=None if t2_range is None else (float(t2_range[0]), float(t2_range[1])),
        eigenvalue_sweeps=int(p + q == 1) if eigenvalue_sweeps is None else index(eigenvalue_sweeps),
        sampler=str(sampler), trajectory_steps=index(trajectory_steps), windows=index(windows), overlap=float(overlap),
        integrator=str(integrator), random_lengths=bool(random_lengths),
        heat_kernel_t=None if heat_kernel_t is None else tuple(float(v) for v in np.ravel(heat_kernel_t)),
        heat_kernel_probes=0 if heat_kernel_t is None else resolve_probes(
            p, q, dim, None if heat_kernel_probes is None else index(heat_kernel_probes)),
    )  # fmt: skip
    validate(par)
    threads = index(cores if workers is None else workers)
    if threads < 1:
        raise ValueError(f"workers must be at least 1, got {threads}")
    ranks = Ranks(comm, par.walkers * par.windows)
    expected = {"parameters": parameters_record(par), "library_version": _mvl.__version__, "package_version": __version__}
    keeper = prepare_checkpoint(checkpoint if ranks.rank == 0 else None, checkpoint_every,
                                saved and {k: saved[k] for k in expected}, expected)  # fmt: skip
    run = Walk(par, threads, __version__, ranks)
    if saved is not None:
        run.restore(saved)
    # The bar is rank 0's: the other ranks run the same sweeps.
    bar = progress_bar(par.thermalization + par.sweeps, False if ranks.rank != 0 else progress, desc="finding W")
    with keeper, bar, StopRequest() as stop:
        return run.execute(bar, stop, keeper)
