"""One Markov chain: thermalise, measure every few sweeps, keep the series.

The sampler of the extension fixes its couplings, proposal scale, sweeps per
call and seed when it is built, and its random stream runs on from one
``update_dirac`` call to the next. Splitting n sweeps into calls of k sweeps
therefore changes nothing in the chain: the same proposals are drawn in the
same order and the same matrices result. :func:`run_chain` uses that
freedom to call the sampler in chunks of a fraction of a second, chosen from
measured timings, so progress is shown and Ctrl-C is honoured however fast
or slow a sweep is, while every number in the result depends only on the
parameters and the seed.
"""

from __future__ import annotations

import dataclasses
import os
import secrets
from collections.abc import Callable
from operator import index

import numpy as np
import numpy.typing as npt

import _mvl

from .. import _engine
from ..fermions import SignProblemWarning, sign_problems
from ..io.checkpoint import open_chain_checkpoint, prepare_chain_checkpoint
from ..results import ChainParameters, ChainResult, FrozenChainWarning
from ..results.diagnostics import emit
from .chunking import ChunkSizer
from .interruption import StopRequest
from .loop import ChainRun
from .measurement import Measurements
from .parameters import start_seed, validate
from .progress import progress_bar
from .samplers import DEFAULT_TARGET, proposals_per_sweep, resolve_fermion_method, resolve_sampler, units_per_sweep
from .tuning import resolve_tune

__all__ = ["run_chain"]


def run_chain(
    p: int,
    q: int,
    dim: int,
    g2: float,
    g4: float,
    *,
    sweeps: int,
    thermalization: int,
    measure_every: int = 1,
    scale: float = 0.2,
    tune: bool | None = None,
    target_acceptance: float | None = None,
    tune_interval: int = 10,
    seed: int | None = None,
    start: str = "identity",
    spectra: bool = False,
    sampler: str | None = None,
    trajectory_steps: int = 10,
    eigenvalue_sweeps: int = 0,
    collective_moves: int = 0,
    fermions: int = 0,
    fermion_method: str | None = None,
    progress: bool | None = None,
    chunk_seconds: float = 0.2,
    callback: Callable[[int, dict[str, float]], None] | None = None,
    on_spectrum: Callable[[npt.NDArray[np.float64]], None] | None = None,
    on_operator: Callable[[_mvl.DiracOperator], None] | None = None,
    output: str | os.PathLike[str] | None = None,
    checkpoint: str | os.PathLike[str] | None = None,
    checkpoint_every: float = 60.0,
    resume: bool = False,
) -> ChainResult:
    r"""Sample Dirac operators of type (p, q) on dim x dim matrices by one Markov chain.

    The chain draws the random matrices of the operator from the weight
    exp(-S), S = g2 Tr D^2 + g4 Tr D^4: it starts from the operator the
    library builds (or from random matrices), makes ``thermalization``
    sweeps that are not measured, then ``sweeps`` sweeps with a measurement
    after every ``measure_every``-th: acceptance rate, S, Tr D^2, Tr D^4
    and, with ``spectra``, the eigenvalues of D. The result depends only on
    the parameters and the seed.

    The parameters come in groups: the model (``p`` to ``g4``), the run's
    length (``thermalization``, ``sweeps``, ``measure_every``), the sampler
    (``sampler`` to ``start``), files and resume (``output`` to
    ``resume``), and what is recorded and reported as the run goes
    (``spectra`` to ``on_operator``). A chain runs in this process; many
    chains run in parallel through :func:`mvl.scan`.

    Parameters
    ----------
    p, q : int
        **The model.** The Clifford type (p, q) of the spectral triple.
    dim : int
        N, the size of the random matrices.
    g2, g4 : float
        The couplings of S = g2 Tr D^2 + g4 Tr D^4. The weight must be
        normalisable: g4 > 0, or g4 = 0 and g2 > 0.
    thermalization : int
        **The run's length.** Sweeps made before the first measurement and not measured (the
        tuning of the proposal scale runs in them).
    sweeps : int
        Sweeps after thermalisation, a multiple of ``measure_every``.
    measure_every : int, default 1
        A measurement after every ``measure_every``-th sweep.
    sampler : {"metropolis", "hmc"} or None, default None
        **The sampler.** "metropolis": single-entry updates; a sweep is
        n N^2 - n_L proposals, as many as the random matrices have real
        degrees of freedom (:func:`proposals_per_sweep`). "hmc": Hybrid Monte Carlo,
        every entry moves at once along the exact gradient of S; a "sweep"
        is one trajectory. Both sample the same weight exactly. None means
        "metropolis" without fermions and "hmc" with them (a resumed chain
        keeps the sampler of its checkpoint). Recommended,
        from the independent samples per second of Tr D^2 measured by
        ``bench/samplers.py`` (:doc:`/validation/performance`): HMC for
        multi-matrix types at N >= 20 and strong coupling (negative g2),
        where it gave 3.5x to 3.9x those of Metropolis at (1, 3) (1.8x at
        N = 10); Metropolis at weak coupling and for small or single-matrix
        types, where HMC gave 0.3x to 1.2x. With fermions ``bench/fermions.py``
        measured, at g2 = -1, g4 = 1 on one core, independent samples per
        second of FermionMetropolis against HMC with its zero-crossing moves:
        (1, 0) N = 8: 4.0 against 464 at k = 1, 138 against 510 at k = 2;
        (1, 0) N = 16: 0.45 against 6.1 and 4.1 against 73; (1, 3) N = 8:
        1.1 against 7.5 and 0.80 against 10.7; (1, 3) N = 12: a Metropolis
        sweep takes 9 s, so at most 0.11 against 1.5 and 1.9. Hence HMC by
        default with fermions.
    scale : float, default 0.2
        The proposal scale (for HMC the leapfrog step size): the scale used
        throughout without ``tune``, the start of the tuning with it.
    tune : bool or None, default None
        Tune the proposal scale during thermalisation (see Notes). None
        means True for HMC, whose step must fit the configuration (a fixed
        step of 0.2 from the identity at g2 = -2 is rejected at every
        trajectory), and False for Metropolis. The parameters of the result
        record the choice made.
    target_acceptance : float or None, default None
        The acceptance the tuning aims at; None means 0.4 for Metropolis
        and 0.8 for HMC.
    tune_interval : int, default 10
        Sweeps per tuning block.
    trajectory_steps : int, default 10
        Leapfrog steps per HMC trajectory.
    collective_moves : int, default 0
        Rounds of collective moves after every sweep (trajectory) and its
        eigenvalue moves (g4 > 0): the trace mode Tr M_k / N of every H-type
        matrix in turn, then the dilatation D -> r D, each drawn from its
        exact conditional density (:func:`mvl._engine.collective_moves`).
        With 0 the chain is the one without them, bit for bit.
    fermions : int, default 0
        The number k of flavours of complex fermions (without eigenvalue or
        collective moves): the weight becomes ``exp(-S) |det' D|^k``, det' D
        the product of the eigenvalues of D that are not structurally zero
        (:mod:`mvl.fermions`). Metropolis accepts each proposal with the exact
        ratio of determinants (``mvl._engine.FermionMetropolis``), which lets
        the chain step across the zeros of det' D. HMC runs its trajectories
        under ``S - k log |det' D|`` (``mvl._engine.FermionHybridMonteCarlo``); as
        they cannot cross a zero of det' D, on the types whose number of
        negative eigenvalues of D varies (p - q = 1 mod 4) each is followed by
        moves that do: N eigenvalue reflections and N draws of single
        eigenvalues from their conditional density for (1, 0), a Metropolis sweep
        after one trajectory in four otherwise (:mod:`mvl.chain.samplers`).
        On these types every measurement counts the negative eigenvalues (of
        M for (1, 0), of D outside its kernel otherwise), and a chain that
        stayed in one sector, up to D -> -D, warns with
        :class:`mvl.FrozenChainWarning`. Where the sign of det' D
        changes between configurations ((1, 0) and (2, 1)) and k is odd, the
        chain samples ``|det' D|^k`` and records the sign with every
        measurement (``fermion_sign``); :meth:`mvl.ChainResult.signed_estimate`
        gives <O sgn>/<sgn> beside the sign-quenched estimate, and a chain
        whose <sgn> is not clearly away from zero warns with
        :class:`mvl.fermions.SignProblemWarning`. With k = 0 the chain is the
        one without fermions, bit for bit.
    fermion_method : {"dense", "pseudofermion"} or None, default None
        How HMC with fermions (``sampler="hmc"``) treats the determinant;
        None means "pseudofermion" where it applies and D has side
        d N^2 >= 256 ((1, 3) from N = 8 on, (1, 1) and (2, 0) from N = 12),
        which gave 1.8x to 2.6x, 3.2x to 6.3x and at least 13x the
        independent samples per second of "dense" at (1, 3), N = 8, 12 and
        16, k = 2 (``bench/pseudofermions.py``),
        and "dense" otherwise; a resumed chain keeps the method of its
        checkpoint. The result records the choice.
        "dense": the force -k Re Tr(D^{-1} dD) from a dense LU of D at
        every leapfrog step, cost O((d N^2)^3). "pseudofermion": for even
        k = 2 m on the types without structural kernel and without sectors
        (p - q != 1 mod 4, other than (0, 1) and (0, 2): (1, 1), (2, 0),
        (1, 3) among others; :func:`mvl.chain.samplers.check_fermion_method`), m pseudofermion
        fields drawn afresh before each trajectory and the force from
        conjugate gradients on D^2 with the matrix-free D
        (``mvl._engine.PseudofermionHybridMonteCarlo``); the chain samples
        the same weight exactly, at a cost of CG iterations times
        O(n d N^3) per step. Without fermions the choice changes nothing.
    eigenvalue_sweeps : int, default 0
        Types (1, 0) and (0, 1) only: sweeps of eigenvalue moves after every
        sweep of the sampler (see :mod:`mvl.chain.samplers`); with 0 the
        chain is exactly the one ``_mvl.Metropolis`` makes. Recommended: 1
        near and beyond the transition of these types, where single-entry
        chains stick on one level of Tr D^2 for 10^5 sweeps and more (at
        N = 10 and 12 for all of 500 000 sweeps,
        :doc:`/validation/transition_type10`); tau_int of Tr D^2 at N = 10,
        g2 = -3.2 is 3 sweeps with one sweep of moves per sweep, 190
        without.
    seed : int or None, default None
        The seed, 0 .. 2^32 - 1; drawn at random when omitted and recorded
        in the result. On resume it may be omitted (the checkpoint's is
        taken).
    start : {"identity", "random"}, default "identity"
        The first configuration: the operator the library builds (every
        random matrix the identity), or Gaussian Hermitian matrices drawn
        from a seed derived from ``seed``
        (:func:`mvl.chain.parameters.start_seed`).
    output : str or os.PathLike or None, default None
        **Files and resume.** The chain file (HDF5, the layout of
        :func:`mvl.save`), written as
        the run goes: each measurement and spectrum is appended when taken,
        and the spectra of the result are read from the file on demand
        (:class:`mvl.io.stream.StoredSpectra`), so memory does not grow with
        the run. The file says ``complete`` = false until the run has
        finished.
    checkpoint : str or os.PathLike or None, default None
        A file that receives, atomically and every ``checkpoint_every``
        seconds of wall time (and when the run stops), all that decides how
        the chain continues. Without ``resume`` an existing checkpoint is
        refused, not overwritten.
    checkpoint_every : float, default 60.0
        Seconds of wall time between checkpoints.
    resume : bool, default False
        Continue from ``checkpoint``, called again with the same arguments:
        the result is identical, bit for bit, to that of an uninterrupted
        run (only ``elapsed`` differs).
    spectra : bool, default False
        **Recording.** Record the eigenvalues of D (ascending) at every
        measurement.
    progress : bool or None, default None
        Show a tqdm bar: a widget in a Jupyter notebook, on standard error
        elsewhere. None shows it in a notebook or when standard error is a
        terminal.
    chunk_seconds : float, default 0.2
        The sampler is called in chunks of about this many seconds (0 means
        one sweep per call). It governs only how often the progress bar
        moves, how soon Ctrl-C is noticed and when checkpoints can be
        written; no number of the result depends on it.
    callback : callable or None, default None
        ``callback(i, values)`` is called after measurement i with the
        measured values by name.
    on_spectrum : callable or None, default None
        Receives the spectrum of D (ascending) at every measurement, whether
        or not ``spectra`` records it: pass the ``add`` of a
        :class:`mvl.SpectralAccumulator` to gather spectral observables on
        the fly without storing a single spectrum.
    on_operator : callable or None, default None
        Receives the operator itself at every measurement, before its
        spectrum is taken, for measurements that need D and not its
        eigenvalues: pass the ``add_operator`` of a
        :class:`mvl.spectral.StochasticHeatKernel` for the heat kernel at
        sizes where no spectrum is affordable. The operator is the chain's
        own and changes with the next sweep: read it, do not keep or modify
        it.

    Returns
    -------
    ChainResult
        The measured series with the parameters (``tune`` and
        ``target_acceptance`` as resolved, the seed as used), the scale of
        the measured part and the tuning blocks, and the run's warnings.
        After Ctrl-C: what was measured so far, with ``interrupted`` set.

    Raises
    ------
    ValueError
        Parameters a chain cannot run with: a weight that cannot be
        normalised, a type or size the library refuses, ``sweeps`` not a
        multiple of ``measure_every``, a seed out of range, tuning without
        one block of thermalisation, eigenvalue moves on a type with more
        than one matrix; unwritable ``output`` or ``checkpoint`` paths (all
        before the first sweep); an existing checkpoint without ``resume``.
    mvl.StateError
        A resume with other parameters, from another version, or from a
        missing or damaged checkpoint; nothing is changed.
    KeyboardInterrupt
        A second Ctrl-C (the first stops the run after the current chunk,
        writing a checkpoint if one is kept, and returns).

    Warns
    -----
    mvl.FrozenChainWarning
        The measured part accepted under 1 % of its proposals
        (trajectories), or its Tr D^2 never changed; the message says what
        to change and is kept in the result's ``warnings`` and in its file.
    mvl.UntunedStepWarning
        An HMC chain with ``tune`` = None whose thermalisation is shorter
        than one tuning block keeps its step.

    See Also
    --------
    mvl.scan : One chain per parameter point, on any executor.
    mvl.run_tempering : Replica exchange across a transition.
    mvl.save : Write the result to HDF5.
    mvl.ChainResult.estimate : Mean, error and tau_int of an observable.

    Notes
    -----
    *Tuning.* With ``tune`` the thermalisation runs in blocks of
    ``tune_interval`` sweeps; after each block of acceptance :math:`a` the
    scale is multiplied by

    .. math::

        \min\left(4, \max\left(\tfrac14,\ e^{2.5\,(a - a_\mathrm{target})}\right)\right),

    and the measured part runs at the geometric mean of the scales proposed
    over the second half of the blocks, frozen. Without ``tune`` the scale
    is used as given throughout. Each block uses a fresh sampler, seeded
    from ``seed`` through ``numpy.random.SeedSequence``; the measured part
    always uses ``seed`` itself, so an untuned Metropolis chain is the one a
    single ``_mvl.Metropolis(g2, g4, scale, k, seed)`` produces.

    *Chunks.* The sampler fixes its couplings, scale, sweeps per call and
    seed when it is built, and its random stream runs on from one call to
    the next: splitting the sweeps into calls of any size draws the same
    proposals in the same order, so the chunks chosen from measured timings
    change nothing in the chain.

    Examples
    --------
    >>> import mvl
    >>> r = mvl.run_chain(1, 0, 4, -2.0, 1.0, thermalization=200, sweeps=2000,
    ...                   measure_every=10, seed=1, progress=False)
    >>> r.measurements, r.complete
    (200, True)
    >>> est = r.estimate("trace_d2")  # mean, error and tau_int (Gamma method)
    """
    from .. import __version__

    saved = open_chain_checkpoint(checkpoint, resume)
    if seed is None:
        seed = int(saved["parameters"]["seed"]) if saved is not None else secrets.randbits(32)
    if sampler is None and saved is not None:  # a resumed chain keeps its sampler
        sampler = str(saved["parameters"].get("sampler", "metropolis"))
    sampler = resolve_sampler(sampler, index(fermions))
    if fermion_method is None and saved is not None:  # a resumed chain keeps its method
        fermion_method = str(saved["parameters"].get("fermion_method", "dense"))
    fermion_method = resolve_fermion_method(fermion_method, sampler, index(p), index(q), index(dim), index(fermions))
    par = ChainParameters(
        p=index(p), q=index(q), dim=index(dim), g2=float(g2), g4=float(g4),
        sweeps=index(sweeps), thermalization=index(thermalization), measure_every=index(measure_every),
        scale=float(scale), tune=resolve_tune(tune, sampler, index(thermalization), index(tune_interval)),
        target_acceptance=float(DEFAULT_TARGET.get(sampler, 0.4) if target_acceptance is None else target_acceptance),
        tune_interval=index(tune_interval), seed=index(seed), spectra=bool(spectra), sampler=str(sampler),
        trajectory_steps=index(trajectory_steps), eigenvalue_sweeps=index(eigenvalue_sweeps), start=str(start),
        collective_moves=index(collective_moves),
        fermions=index(fermions), fermion_method=str(fermion_method),
    )  # fmt: skip
    validate(par)
    dirac = _mvl.DiracOperator(par.p, par.q, par.dim)  # checks the type and size
    if par.start == "random":
        _engine.randomize(dirac, start_seed(par.seed))
    versions = {"library_version": _mvl.__version__, "package_version": __version__}
    record = {"parameters": dataclasses.asdict(par), **versions}
    keeper = prepare_chain_checkpoint(checkpoint, checkpoint_every, record, output, saved)
    measurements = Measurements(par, par.spectra and output is None, on_spectrum, on_operator)
    chunks = ChunkSizer(chunk_seconds, units_per_sweep(par.sampler, proposals_per_sweep(par.p, par.q, par.dim)))
    with keeper, progress_bar(par.thermalization + par.sweeps, progress) as bar, StopRequest() as stop:
        run = ChainRun(par, dirac, versions, output, measurements, chunks, bar, stop, callback)
        if saved is not None:
            run.restore(saved)
        result = run.execute(keeper)
    signs = sign_problems(result.fermion_sign) if result.fermion_sign is not None else ()
    emit(tuple(message for message in result.warnings if message not in signs), FrozenChainWarning)
    emit(signs, SignProblemWarning)
    return result
