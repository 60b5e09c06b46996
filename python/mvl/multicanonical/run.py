"""The multicanonical run: choose the range, find W, then walk under the frozen W.

1. Range: a tuned canonical chain at each end of the interval [g2_a, g2_b]
   gives the range of Tr D^2 to flatten (from the lowest values at g2_b to
   the highest at g2_a), the first guess of W (``initial_weight`` of :mod:`mvl.multicanonical.weight`) and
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
from ..chain.samplers import resolve_fermion_method
from ..io.checkpoint import open_checkpoint, prepare_checkpoint
from ..tempering.ranks import Ranks
from .checks import validate, walker_defaults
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
    range_sweeps: int = 2000,
    t2_range: tuple[float, float] | None = None,
    bins: int = 40,
    iteration_sweeps: int = 200,
    max_iterations: int = 500,
    flatness: float = 0.5,
    modification: float = 0.2,
    final_modification: float = 0.01,
    seed: int | None = None,
    start: str = "identity",
    sampler: str | None = None,
    scale: float = 0.2,
    trajectory_steps: int = 10,
    integrator: str | None = None,
    random_lengths: bool | None = None,
    eigenvalue_sweeps: int | None = None,
    walkers: int | None = None,
    windows: int = 1,
    overlap: float = 0.5,
    workers: int | None = None,
    comm: Any = None,
    checkpoint: str | os.PathLike[str] | None = None,
    checkpoint_every: float = 60.0,
    resume: bool = False,
    progress: bool | None = None,
    heat_kernel_t: npt.ArrayLike | None = None,
    heat_kernel_probes: int | None = None,
    collective_moves: int = 0,
    fermions: int = 0,
    fermion_method: str | None = None,
) -> MulticanonicalResult:
    r"""Sample flat in Tr D^2 across the interval ``g2_range``, to reweight to any g2 in it.

    The walkers sample exp(-W(Tr D^2) - g4 Tr D^4) with a weight W that makes
    the distribution of Tr D^2 flat over the range that the canonical
    ensembles of every g2 in the interval (g2_a, g2_b) occupy (see
    :mod:`mvl.multicanonical`), so that they cross the barrier of a
    first-order transition freely, where canonical chains and replica
    exchange stop crossing it. The result reweights to any g2 of the
    interval (:meth:`MulticanonicalResult.reweighted_curve`,
    :meth:`MulticanonicalResult.coexistence`, :func:`mvl.reweight`).

    The run has three stages: tuned canonical chains at the interval's ends
    choose the range of Tr D^2, the first W and the proposal scale; a
    recursion finds W (Wang-Landau, then Berg's recursion); the production
    samples under the frozen W. The parameters below come in groups, in
    this order: the model (``p`` .. ``g4``), the run's length (its stages:
    ``sweeps`` .. ``final_modification``), the sampler (``seed`` ..
    ``eigenvalue_sweeps``), the parallel layout (``walkers`` .. ``comm``),
    files and resume (``checkpoint`` .. ``resume``) and recording
    (``progress`` .. ``heat_kernel_probes``).

    Parameters
    ----------
    p, q : int
        **The model.** The type (p, q) of the fuzzy spectral triple.
    dim : int
        N, the size of the N x N matrices.
    g2_range : tuple of float
        (g2_a, g2_b), finite, with g2_a < g2_b: the interval of couplings
        the run answers for. g2_a is the stronger coupling, whose ensemble
        sits at large Tr D^2; the weight must be normalisable at both ends.
    g4 : float
        The quartic coupling, the same across the interval (g4 > 0, or
        g4 = 0 with g2_a > 0).
    sweeps : int
        **The run's length** (the production, the range, the recursion).
        Sweeps of each walker in the production under the frozen W, a
        multiple of ``measure_every``.
    thermalization : int
        Sweeps of each walker under the frozen W before the production,
        not measured.
    measure_every : int, default 1
        A measurement after every ``measure_every``-th sweep of the
        production.
    range_sweeps : int, default 2000
        Sweeps (at least 20) of each tuned canonical chain at g2_a and g2_b,
        after as many of thermalisation: the range of Tr D^2 to flatten runs
        from the 0.2 % quantile of Tr D^2 at g2_b to the 99.8 % quantile at
        g2_a.
    t2_range : tuple of float, optional
        The range of Tr D^2 to flatten, instead of the one chosen from the
        canonical chains (which still run, for the first W and the scale).
        Refused if none of their samples falls inside it.
    bins : int, default 40
        Bins (at least 3) of the range, at whose centres W is tabulated.
    iteration_sweeps : int, default 200
        Sweeps between two looks of the recursion at its histogram; the
        refinement's iterations start this long.
    max_iterations : int, default 500
        Looks of the recursion after which the last W is frozen, converged
        or not.
    flatness : float, default 0.5
        The min / mean of the histogram, in (0, 1), at which it counts as
        flat.
    modification : float, default 0.2
        The first ln f of the Wang-Landau exploration.
    final_modification : float, default 0.01
        The exploration ends when ln f falls below it
        (0 < ``final_modification`` <= ``modification``).
    seed : int, optional
        **The sampler.** The root seed, 0 .. 2^32 - 1, from which every walker's generator,
        the chains at the ends and the exchanges are derived; drawn at
        random when omitted (or taken from the checkpoint on resume) and
        recorded in the result.
    start : {"identity", "random"}, default "identity"
        The first operator of the walkers and of the canonical chains at the
        interval's ends: every random matrix the identity, or Gaussian
        Hermitian matrices from seeds derived from ``seed``.
    sampler : {"metropolis", "hmc"}, optional
        "metropolis": single-entry sweeps; "hmc": Hybrid Monte Carlo under
        W, one trajectory of ``trajectory_steps`` steps per sweep. Both
        sample the same weight exactly; by default "hmc" at N >= 12, the
        faster choice there (measured below), and "metropolis" below and
        with fermions where HMC walkers are refused (``fermions``). On
        resume, the checkpoint's when omitted, and so for ``integrator``
        and ``random_lengths``.
    scale : float, default 0.2
        The starting proposal scale (HMC: step size) of the canonical chains
        at the ends, which tune it; the walkers use the geometric mean of
        the two tuned scales, and an HMC walker adapts its own step during
        the recursion and keeps for the production the geometric mean of
        its steps over the refinement.
    trajectory_steps : int, default 10
        Steps of each HMC trajectory (HMC only).
    integrator : {"leapfrog", "omelyan"}, optional
        The integrator of the HMC trajectories (HMC only; by default
        "omelyan" for HMC walkers). "omelyan" is Omelyan's second-order
        minimum-norm scheme: two gradients a step, an energy error several
        times smaller.
    random_lengths : bool, optional
        Each HMC trajectory draws its number of steps uniformly from 1 .. 2
        ``trajectory_steps`` - 1, which breaks the resonances of a fixed
        length (HMC only; by default on for HMC walkers).
    eigenvalue_sweeps : int, optional
        Sweeps of eigenvalue moves, under the same W, after every sweep; by
        default 1 for the one-matrix types (1, 0) and (0, 1) without
        fermions, 0 otherwise (and only those types may have them).
    collective_moves : int, default 0
        Rounds of collective moves after every sweep of the recursion and
        the production (g4 > 0): the trace mode Tr M_k / N of every H-type
        matrix in turn, then the dilatation D -> r D, each drawn from its
        exact conditional density under the same W
        (:func:`mvl._engine.collective_moves`). Measured at (1, 3), N = 12 and
        16, they do not shorten the round trips and cost 12 to 42 % more core
        time per round trip (section 5.10 of
        :doc:`/validation/multicanonical`), hence the default 0.
    fermions : int, default 0
        The number k of flavours of complex fermions (without eigenvalue or collective
        moves): the walkers sample ``exp(-W(Tr D^2) - g4 Tr D^4) |det' D|^k``
        (``mvl._engine.Multicanonical``), and so do the canonical chains at
        the interval's ends. Single-entry sweeps decide each proposal with
        the exact ratio of determinants and jump across the zeros of det' D;
        HMC trajectories add the force -k Re Tr(D^{-1} dD) (or that of
        pseudofermions, ``fermion_method``) and never cross a
        zero, so HMC walkers with fermions are refused for the types where
        the zeros separate sectors of the number of negative eigenvalues of
        D (``mvl._engine.has_fermion_sectors``: p - q = 1 mod 4). On these
        types the run records every walker's sector, the number of negative
        eigenvalues of M for (1, 0) and of D outside its kernel otherwise
        (``sectors``), and warns when a walker never changed it up to
        M -> -M (D -> -D), that is min(n, N - n) (min(n, rank D - n)). The chains
        at the ends run the walkers' sampler with the fermions
        (:func:`mvl.run_chain`). The determinant is
        a factor of every configuration's weight, so the reweighting to g2 is
        unchanged and gives the averages of ``exp(-S) |det' D|^k``. Where the
        sign of det' D changes ((1, 0) and (2, 1)) and k is odd, every
        measurement records it (``fermion_sign``);
        :meth:`MulticanonicalResult.signed_observable` gives <A sgn>/<sgn>
        beside the sign-quenched :meth:`MulticanonicalResult.observable`.
        With 0 the run is the one without fermions, bit for bit.
    fermion_method : {"dense", "pseudofermion"} or None, default None
        How the HMC walkers' trajectories with fermions treat the
        determinant, with the meaning and default of :func:`mvl.run_chain`'s
        ``fermion_method`` (:func:`mvl.chain.samplers.resolve_fermion_method`):
        None means "pseudofermion" for HMC walkers where it applies (even k,
        no structural kernel, no sectors) and D has side d N^2 >= 256 ((1, 3)
        from N = 8 on), "dense" otherwise; a resumed run keeps the method of
        its checkpoint, and the result records it (``parameters``).
        "pseudofermion": k / 2 fields drawn before each trajectory and the
        force from conjugate gradients on D^2 with the matrix-free D
        (``mvl._engine.Multicanonical``), the same weight sampled exactly
        without forming D. The chains at the interval's ends use the same
        method. Single-entry sweeps decide on the exact determinant ratio
        whatever the method; without fermions it changes nothing.
    walkers : int, optional
        **The parallel layout.** Independent walkers sharing W, in each window; by default the cores
        this process may use.
    windows : int, default 1
        The number of overlapping windows the range of Tr D^2 is cut into,
        each with ``walkers`` walkers, its own W and recursion (see
        :mod:`mvl.multicanonical.windows`); 1: one W over the whole range,
        the recommended layout (measured below).
    overlap : float, default 0.5
        The fraction of their bins, in (0, 1), that neighbouring windows
        share about; windows that would not overlap are refused.
    workers : int, optional
        Threads running the walkers (at least 1); by default the cores this
        process may use. The result does not depend on it.
    comm : mpi4py.MPI.Comm, optional
        A communicator to spread the walkers over its ranks: walker w on
        rank w mod size, each rank running its walkers on ``workers``
        threads. Start the program under ``mpiexec``, every rank calling
        with the same arguments; every rank returns the whole result, the
        same bit for bit as in one process.
    checkpoint : str or os.PathLike, optional
        **Files and resume.** A file that receives, atomically, every ``checkpoint_every`` seconds
        and when the run stops, all that decides how the run continues, as
        for :func:`mvl.run_chain`; under MPI rank 0 writes it. Without
        ``resume`` an existing checkpoint is refused, not overwritten.
    checkpoint_every : float, default 60.0
        Seconds of wall time between two checkpoints.
    resume : bool, default False
        Continue from ``checkpoint``, called with the same arguments
        (``seed`` may be omitted): the resumed run ends as the uninterrupted
        one, bit for bit; under MPI every rank resumes from rank 0's file.
    progress : bool, optional
        **Recording.** Show a progress bar (rank 0's): by default in a notebook or when
        standard error is a terminal.
    heat_kernel_t : array_like, optional
        A grid of positive t on which every measurement of every walker
        records K(t) = Tr e^{-t D^2} with K' and K'' (the result's
        ``heat_kernel``). None records nothing, and the run is then the
        same as without the option.
    heat_kernel_probes : int, optional
        0 computes the heat kernel from the eigenvalues of D; k >= 1
        estimates it from k stochastic Lanczos probes of each operator
        (:func:`mvl.spectral.stochastic.heat_kernel_probe_samples`, with a
        generator of its own for every walker and measurement). By default
        the eigenvalues up to a side d N^2 of 256
        (:data:`~mvl.multicanonical.heat_kernel.EXACT_SIDE_LIMIT`), else 2
        probes; ignored without ``heat_kernel_t``.

    Returns
    -------
    MulticanonicalResult
        The series of every walker under the frozen W, the weight and the
        recursion's records; ``interrupted`` if Ctrl-C stopped the run, which
        then returns what was measured after the current sweeps. Every
        measurement also records every walker's condensate c_k = Tr M_k / N
        of the H-type matrices (``trace_modes``, shape (walkers,
        measurements, n_H)); a run resumed from a checkpoint of an earlier
        version that had measured without it records none
        (``trace_modes`` None).

    Raises
    ------
    ValueError
        For bad input, before any sweep: an interval not finite or not
        rising, a weight not normalisable at an end, an unknown type or
        size, a parameter out of its range, ``integrator`` or
        ``random_lengths`` without ``sampler="hmc"``, ``fermions`` with
        eigenvalue or collective moves or with HMC walkers on a type whose
        zeros of det' D separate sectors, an unknown ``fermion_method`` or
        "pseudofermion" where it does not apply, a ``t2_range`` that
        holds no sample of the chains at the ends, ``resume`` without a
        checkpoint, an existing checkpoint without ``resume`` or one in use
        by another run.
    mvl.StateError
        On resume from a checkpoint that is missing or damaged, of another
        kind of run, or of other parameters or versions; nothing is changed.

    Warns
    -----
    mvl.TunnellingWarning
        When the result is doubtful, as soon as it is known (the messages
        are kept in the result's ``warnings``):

        * walkers that have not entered the range of W for 10 looks of the
          recursion in a row (``EMPTY_LOOKS_WARNING``): the chains at the
          interval's ends then stayed in one phase; widen the interval or
          give ``t2_range``;
        * a recursion that ends without a flat histogram under a fixed W
          (the run goes on with the last W);
        * walkers that accept under 1 % of their proposals or never change
          Tr D^2;
        * walkers with fewer than 10 round trips between the phases;
        * errors that rest on fewer than 4 independent units;
        * windows between which no exchange was accepted.
    mvl.fermions.SignProblemWarning
        For a run that records the sign of det' D, when its sampled <sgn> is
        not clearly away from zero (kept in ``warnings`` too).

    See Also
    --------
    mvl.MulticanonicalResult : The result, with the canonical answers.
    mvl.save_multicanonical : Write the result to an HDF5 file.
    mvl.run_tempering : Replica exchange along a ladder of couplings.
    mvl.reweight : Curves over g2 from canonical chains.

    Notes
    -----
    In the canonical ensemble at g2 the distribution of :math:`T_2 = \mathrm{Tr}\,D^2`
    is :math:`P_{g_2}(T_2) = n(T_2)\,e^{-g_2 T_2}/Z`, with :math:`n` the
    density of states of :math:`T_2` weighted by :math:`e^{-g_4 \mathrm{Tr}\,D^4}`.
    The walkers sample

    .. math::

        \pi(D) \propto e^{-W(\mathrm{Tr}\,D^2) - g_4 \mathrm{Tr}\,D^4},

    under which :math:`T_2` is distributed as :math:`n(T_2)\,e^{-W(T_2)}`,
    flat where :math:`W = \ln n + \text{const}`. W is tabulated at the
    ``bins`` bin centres and linear between them; beyond them it continues
    with the canonical slopes g2_b (below) and g2_a (above). A canonical
    average at any g2 in the interval follows by reweighting each
    measurement with :math:`e^{W(T_2) - g_2 T_2}`.

    The recursion first explores (Wang-Landau): after every sweep each
    walker's Tr D^2 raises W at its bin by :math:`\ln f`, and
    :math:`\ln f` is halved whenever the histogram of the visits, looked at
    every ``iteration_sweeps`` sweeps, has min / mean at least
    ``flatness``, until :math:`\ln f` < ``final_modification``. Then W is
    refined by Berg's recursion over iterations that sample a fixed W
    (twice as long after one that left a bin empty), and frozen as soon as
    an iteration's histogram is flat: W is then proven by a Markov chain
    that sampled it, not by one that moved it.

    Every walker has its own operator and generator, seeded from ``seed``;
    W and the windows change only between sweeps, from the walkers' values
    taken in walker order, so the run is the same bit for bit for any
    number of ``workers`` and ranks, and so are the recorded heat-kernel
    values, which checkpoints keep.

    Recommendations, measured on type (1, 3) (:doc:`/validation/multicanonical`):

    * ``sampler="hmc"`` at N >= 12. At N = 12 on [-3.95, -3.45] the HMC
      walkers crossed 11.9 times a minute against 9.2 with single-entry
      sweeps (section 5.5); at N = 16 every HMC variant up to 19 steps
      crossed about 1.4 times as often per core-hour (70 to 80 round trips
      against 54), and Omelyan's integrator or random lengths gained
      nothing resolved over leapfrog (section 5.8): the default from
      N = 12 on, with Omelyan's integrator and random lengths, the
      trajectories of every validation run since.
    * ``trajectory_steps=10`` with Omelyan's integrator. At N = 20 under a
      frozen W, trajectories of 10 steps made a round trip in 0.64 (0.76
      at the fitted step) of the core time of 5 (section 5.11); the
      step each walker keeps, the mean over the refinement, made it 0.53
      of the last step's (acceptance 0.78 against 0.94).
    * ``windows=1``. At N = 16 one window gave both the most round trips
      per core-hour (81, against 50 to 65 with 2 x 2 and 4 x 1 windows)
      and the smallest errors of chi (13.3 % against 17.9 % to 19.7 %):
      a configuration still has to diffuse across the whole range, now by
      exchanges (section 5.8).
    * More walkers on more MPI ranks: the walkers are independent, so ranks
      add round trips in proportion; four walkers on 4 ranks made 100
      round trips per core-hour against 81 for two on 2 threads, and the
      largest error of chi fell from 13.3 % to 10.8 % (section 5.8).

    Examples
    --------
    >>> import mvl
    >>> r = mvl.run_multicanonical(
    ...     1, 0, 4, (-3.0, -2.0), 1.0, sweeps=200, thermalization=20,
    ...     range_sweeps=100, bins=8, iteration_sweeps=20, seed=1, walkers=2,
    ...     progress=False)
    >>> r.converged, r.trace_d2.shape  # (walkers, measurements)
    (True, (2, 200))
    >>> # <Tr D^2>, <Tr D^4> and chi at three couplings
    >>> curve = r.reweighted_curve([-2.8, -2.5, -2.2])
    >>> curve.g2.size
    3
    """
    from .. import __version__

    saved = open_checkpoint(checkpoint, resume, KIND)
    if seed is None:
        seed = int(saved["parameters"]["seed"]) if saved is not None else secrets.randbits(32)
    sampler, integrator, random_lengths = walker_defaults(
        (index(p), index(q), index(dim)), index(fermions), None if saved is None else saved["parameters"], sampler,
        integrator, random_lengths)  # fmt: skip
    if fermion_method is None and saved is not None:  # a resumed run keeps its method
        fermion_method = str(saved["parameters"].get("fermion_method", "dense"))
    fermion_method = resolve_fermion_method(fermion_method, sampler, index(p), index(q), index(dim), index(fermions))
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    par = MulticanonicalParameters(
        p=index(p), q=index(q), dim=index(dim), g2_range=(float(g2_range[0]), float(g2_range[1])), g4=float(g4),
        sweeps=index(sweeps), thermalization=index(thermalization), measure_every=index(measure_every),
        seed=index(seed), walkers=index(cores if walkers is None else walkers), start=str(start), scale=float(scale),
        bins=index(bins), iteration_sweeps=index(iteration_sweeps), max_iterations=index(max_iterations),
        flatness=float(flatness), modification=float(modification), final_modification=float(final_modification),
        range_sweeps=index(range_sweeps),
        t2_range=None if t2_range is None else (float(t2_range[0]), float(t2_range[1])),
        eigenvalue_sweeps=int(p + q == 1 and not fermions) if eigenvalue_sweeps is None else index(eigenvalue_sweeps),
        sampler=str(sampler), trajectory_steps=index(trajectory_steps), windows=index(windows), overlap=float(overlap),
        integrator=str(integrator), random_lengths=bool(random_lengths),
        heat_kernel_t=None if heat_kernel_t is None else tuple(float(v) for v in np.ravel(heat_kernel_t)),
        heat_kernel_probes=0 if heat_kernel_t is None else resolve_probes(
            p, q, dim, None if heat_kernel_probes is None else index(heat_kernel_probes)),
        collective_moves=index(collective_moves), fermions=index(fermions), fermion_method=str(fermion_method),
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
