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
from .samplers import DEFAULT_TARGET, proposals_per_sweep, units_per_sweep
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
    sampler: str = "metropolis",
    trajectory_steps: int = 10,
    eigenvalue_sweeps: int = 0,
    fermions: int = 0,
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
    """Sample Dirac operators of type (p, q) on dim x dim matrices.

    The weight is exp(-S) with S = g2 Tr D^2 + g4 Tr D^4; it must be
    normalisable (g4 > 0, or g4 = 0 and g2 > 0), else ValueError. The chain
    starts from the operator the library builds (``start`` = "identity":
    every random matrix the identity) or from Gaussian Hermitian matrices
    (``start`` = "random", drawn from a seed derived from ``seed``,
    :func:`mvl.chain.parameters.start_seed`), makes ``thermalization``
    sweeps that are not measured, then
    ``sweeps`` sweeps with a measurement after every ``measure_every``-th:
    acceptance rate, S, Tr D^2, Tr D^4 and, with ``spectra``, the
    eigenvalues of D. A sweep is n N^2 - n_L single-entry Metropolis
    proposals, as many as the random matrices have real degrees of freedom
    (:func:`proposals_per_sweep`).

    ``sampler``: "metropolis" (single-entry updates, the default) or "hmc"
    (Hybrid Monte Carlo: every entry moves at once along the exact gradient
    of S, in trajectories of ``trajectory_steps`` leapfrog steps; for HMC a
    "sweep" is one trajectory and ``scale`` is the leapfrog step size). Both
    sample the same weight exactly. Which gives more independent samples per
    second depends on the type, size and coupling (the table of docs/validation/performance.md,
    ``bench/samplers.py``): HMC for multi-matrix types at N >= 20 and strong
    coupling (negative g2), where it gave 3.5x to 3.9x the independent
    samples per second of Tr D^2 at (1, 3); Metropolis at weak coupling and
    for small or single-matrix types, where HMC gave 0.3x to 1.2x. The
    default target acceptance of the tuning is 0.4 for Metropolis and 0.8 for
    HMC.

    ``eigenvalue_sweeps`` (types (1, 0) and (0, 1) only): sweeps of
    eigenvalue moves after every sweep of the sampler (see
    :mod:`mvl.chain.samplers`). Use 1 near and beyond the transition of these
    types, where single-entry chains stick on one level of Tr D^2 for
    10^5 sweeps and more; with 0 (the default) the chain is exactly the one
    ``_mvl.Metropolis`` makes.

    ``fermions`` = k (Metropolis only, without eigenvalue moves): the weight
    becomes ``exp(-S) |det' D|^k``, k flavours of complex fermions, det' D the
    product of the eigenvalues of D that are not structurally zero
    (:mod:`mvl.fermions`). Each proposal is accepted with the exact ratio of
    determinants (``mvl._engine.FermionMetropolis``), which lets the chain
    step across the zeros of det' D. Where the sign of det' D changes
    between configurations ((1, 0) and (2, 1)) and k is odd, the chain
    samples ``|det' D|^k`` and records the sign with every measurement
    (``fermion_sign``); :meth:`mvl.ChainResult.signed_estimate` gives
    <O sgn>/<sgn> beside the sign-quenched :meth:`mvl.ChainResult.estimate`,
    and a chain whose <sgn> is not clearly away from zero warns with
    :class:`mvl.fermions.SignProblemWarning`. With k = 0 (the default) the
    chain is the one without fermions, bit for bit.

    Proposal scale: with ``tune`` the thermalisation runs in blocks of
    ``tune_interval`` sweeps; after each block the scale is multiplied by
    exp(2.5 (acceptance - target_acceptance)) (at most by 4 either way), and
    the measured part runs at the geometric mean of the scales proposed over
    the second half of the blocks, frozen; ``scale`` is only the start.
    Without ``tune`` the scale is used as given throughout. ``tune`` = None
    (the default) means True for HMC, whose step must fit the configuration
    (a fixed step of 0.2 from the identity at g2 = -2 is rejected at every
    trajectory), and False for Metropolis; an HMC chain whose thermalisation
    is shorter than one block then keeps its step, with an
    :class:`mvl.UntunedStepWarning`. The parameters record the choice made.
    Each block uses a fresh sampler, seeded from ``seed`` through
    ``numpy.random.SeedSequence``; the measured part of the chain always
    uses ``seed`` itself, so an untuned Metropolis chain is the one a single
    ``_mvl.Metropolis(g2, g4, scale, k, seed)`` produces.

    A chain whose measured part accepts under 1 % of its proposals
    (trajectories), or whose Tr D^2 never changes, warns with
    :class:`mvl.FrozenChainWarning`, saying what to change; the message is
    kept in the result's ``warnings`` and in its file.

    ``seed`` (0 .. 2^32 - 1) is drawn at random when omitted and recorded in
    the result. The result depends only on the parameters and the seed: the
    sampler is called in chunks of about ``chunk_seconds`` (0 means one sweep
    per call), which governs only how often the progress bar moves, how
    soon Ctrl-C is noticed and when checkpoints can be written.

    ``output``: the chain file (HDF5, the layout of :func:`mvl.save`), written
    as the run goes: each measurement and spectrum is appended when taken,
    and the spectra of the result are read from the file on demand
    (:class:`mvl.io.stream.StoredSpectra`), so memory does not grow with the
    run. The file says ``complete`` = false until the run has finished.

    ``checkpoint``: a file that receives, atomically and every
    ``checkpoint_every`` seconds of wall time (and when the run stops), all
    that decides how the chain continues. Called again with the same
    arguments and ``resume=True``, the run continues from it and gives a
    result identical, bit for bit, to an uninterrupted run (only ``elapsed``
    differs); ``seed`` may then be omitted. A resume with other parameters,
    from another version, or from a missing or damaged checkpoint raises
    :class:`mvl.StateError` and changes nothing. Without ``resume`` an
    existing checkpoint is refused, not overwritten. Unwritable ``output``
    or ``checkpoint`` paths fail before the first sweep.

    ``progress``: a tqdm bar, a widget in a Jupyter notebook and on standard
    error elsewhere; None shows it in a notebook or when standard error is a
    terminal. Ctrl-C during the run stops it after the
    current chunk (writing a checkpoint if one is kept) and returns what was
    measured so far, with ``interrupted`` set; a second Ctrl-C raises
    KeyboardInterrupt at once. ``callback(i, values)``, if given, is called
    after measurement i with the measured values by name. ``on_spectrum``, if
    given, receives the spectrum of D (ascending) at every measurement,
    whether or not ``spectra`` records it: pass the ``add`` of a
    :class:`mvl.SpectralAccumulator` to gather spectral observables on the
    fly without storing a single spectrum. ``on_operator``, if given,
    receives the operator itself at every measurement, before its spectrum
    is taken, for measurements that need D and not its eigenvalues: pass the
    ``add_operator`` of a :class:`mvl.spectral.StochasticHeatKernel` for
    the heat kernel at sizes where no spectrum is affordable. The operator
    is the chain's own and changes with the next sweep: read it, do not
    keep or modify it.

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
    par = ChainParameters(
        p=index(p), q=index(q), dim=index(dim), g2=float(g2), g4=float(g4),
        sweeps=index(sweeps), thermalization=index(thermalization), measure_every=index(measure_every),
        scale=float(scale), tune=resolve_tune(tune, sampler, index(thermalization), index(tune_interval)),
        target_acceptance=float(DEFAULT_TARGET.get(sampler, 0.4) if target_acceptance is None else target_acceptance),
        tune_interval=index(tune_interval), seed=index(seed), spectra=bool(spectra), sampler=str(sampler),
        trajectory_steps=index(trajectory_steps), eigenvalue_sweeps=index(eigenvalue_sweeps), start=str(start),
        fermions=index(fermions),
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
