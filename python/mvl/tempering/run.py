"""run_tempering: the checks, checkpoint and MPI ranks of a tempering run
around its loop (:mod:`mvl.tempering.loop`)."""

from __future__ import annotations

import math
import os
import secrets
from operator import index
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import _mvl

from ..analysis import ShortChainWarning
from ..chain.interruption import StopRequest
from ..chain.parameters import STARTS, check, check_normalisable
from ..chain.progress import progress_bar
from ..chain.samplers import DEFAULT_TARGET, check_eigenvalue_sweeps, check_fermions, check_sampler
from ..fermions import SignProblemWarning, sign_problems
from ..io.checkpoint import open_checkpoint, prepare_checkpoint
from ..results import ExchangeWarning, FrozenChainWarning, TemperingParameters, TemperingResult
from ..results.diagnostics import emit, rung_couplings
from .loop import TemperingRun
from .ranks import Ranks
from .replicas import checkpoint_parameters
from .sectors import replica_sector_problems

# Measured at (0, 3), N = 3, g2 = -0.5, rungs k = 0, 1, 2 (docs/guide/tempering.md): the scatter of twelve
# independent runs of 20 000 sweeps was 1.3 (eight Metropolis runs) and 2.2 (four runs of both samplers) times
# the rungs' Gamma-method errors; errors of 20 blocks matched it.
FLAVOUR_LADDER_ERRORS = (
    "the errors of the rungs of a flavour ladder come from the Gamma method over the series of one rung, "
    "which several replicas fill in turn; at (0, 3), N = 3 they were 1.3 to 2.2 times smaller than the "
    "scatter of independent runs: take the errors from the scatter of runs with other seeds")

__all__ = ["run_tempering"]


def _ladder(values: Any, name: str) -> tuple[float, ...]:
    try:
        ladder = tuple(float(v) for v in values)
    except TypeError:
        raise ValueError(f"{name} must be a sequence of couplings, one per rung") from None
    return ladder


def _flavours(fermions: Any) -> tuple[int, tuple[int, ...]]:
    """``fermions`` as the k of the run's chain (the largest) and the flavour ladder (empty for one k)."""
    if not isinstance(fermions, (list, tuple, np.ndarray)):
        return index(fermions), ()
    ladder = tuple(index(k) for k in fermions)
    check(len(ladder) > 0, "fermions must be one number of flavours or one per rung")
    if len(set(ladder)) == 1:  # one k for every rung: the run without a flavour ladder
        return ladder[0], ()
    return max(ladder), ladder


def _sorted(values: npt.NDArray[np.float64], strictly: bool) -> bool:
    steps = np.diff(values)
    if strictly:
        return bool(np.all(steps > 0) or np.all(steps < 0))
    return bool(np.all(steps >= 0) or np.all(steps <= 0))


def _validate(par: TemperingParameters) -> None:
    g2 = np.array(par.g2)
    check(par.rungs >= 2, f"tempering needs at least two rungs, got {par.rungs}")
    check(len(par.g4) == par.rungs, f"g4 must be one number or one per rung ({par.rungs}), got {len(par.g4)}")
    for g2_r, g4_r in zip(par.g2, par.g4):
        check_normalisable(g2_r, g4_r)
    if par.flavours:
        _validate_flavour_ladder(par)
    else:
        check(_sorted(g2, strictly=True), f"the g2 ladder must be sorted without repeats, got {list(par.g2)}")
    check(par.swap_every >= 1, f"swap_every must be at least 1, got {par.swap_every}")
    check(par.measure_every >= 1, f"measure_every must be at least 1, got {par.measure_every}")
    check(par.sweeps >= 0 and par.thermalization >= 0, "sweeps and thermalization must be non-negative")
    check(par.sweeps % par.measure_every == 0,
          f"sweeps ({par.sweeps}) must be a multiple of measure_every ({par.measure_every})")  # fmt: skip
    check(math.isfinite(par.scale) and par.scale > 0, f"scale must be positive, got {par.scale}")
    check(0 <= par.seed, f"the root seed must be non-negative, got {par.seed}")
    check(par.start in STARTS, f"start must be one of {', '.join(STARTS)}, got {par.start!r}")
    check_sampler(par.sampler, par.trajectory_steps)
    check_eigenvalue_sweeps(par.p, par.q, par.eigenvalue_sweeps)
    check_fermions(par.fermions, par.eigenvalue_sweeps)
    if par.tune or par.tune_ladder:
        check(par.tune_interval >= 1, f"tune_interval must be at least 1, got {par.tune_interval}")
        check(par.thermalization >= par.tune_interval,
              f"tuning needs at least one block of {par.tune_interval} thermalisation sweeps")  # fmt: skip
        check(0.0 < par.target_acceptance < 1.0, "target acceptance must lie strictly between 0 and 1")


def _validate_flavour_ladder(par: TemperingParameters) -> None:
    """A ladder in k: one k >= 0 per rung, sorted, with g2 sorted too and no two neighbouring rungs alike."""
    k = np.array(par.flavours)
    check(len(k) == par.rungs, f"fermions must be one number or one per rung ({par.rungs}), got {len(k)}")
    check(bool(np.all(k >= 0)), f"fermions must be non-negative numbers of flavours, got {list(par.flavours)}")
    check(_sorted(k.astype(np.float64), strictly=False) and _sorted(np.array(par.g2), strictly=False),
          f"a flavour ladder must have its k and its g2 sorted, got k = {list(par.flavours)}, g2 = {list(par.g2)}")  # fmt: skip
    rungs = list(zip(par.g2, par.g4, par.flavours))
    check(all(a != b for a, b in zip(rungs, rungs[1:])), f"neighbouring rungs must differ, got {rungs}")
    check(not par.tune_ladder, "tune_ladder moves the g2 of the interior rungs and cannot tune a flavour ladder; "
          "give the rungs as they should be")  # fmt: skip


def run_tempering(
    p: int,
    q: int,
    dim: int,
    g2: Any,
    g4: Any,
    *,
    sweeps: int,
    thermalization: int,
    measure_every: int = 1,
    swap_every: int = 1,
    seed: int | None = None,
    scale: float = 0.2,
    tune: bool = True,
    target_acceptance: float | None = None,
    tune_interval: int = 10,
    tune_ladder: bool = False,
    spectra: bool = False,
    start: str = "identity",
    sampler: str = "metropolis",
    trajectory_steps: int = 10,
    eigenvalue_sweeps: int | None = None,
    fermions: int | Sequence[int] = 0,
    workers: int | None = None,
    progress: bool | None = None,
    checkpoint: str | os.PathLike[str] | None = None,
    checkpoint_every: float = 60.0,
    resume: bool = False,
    comm: Any = None,
) -> TemperingResult:
    r"""Replica exchange over the ladder ``g2`` (with ``g4``, one number or one per rung).

    R replicas of one operator type are sampled at the R rungs of the ladder,
    each with its couplings; every ``swap_every`` sweeps neighbouring rungs try
    to exchange configurations (see :mod:`mvl.tempering` and Notes), so that a
    configuration stuck at a first-order transition can leave through a rung
    where it is not. After ``thermalization`` sweeps, every rung is measured
    every ``measure_every`` sweeps, for ``sweeps`` sweeps, as :func:`run_chain`
    does. The result depends only on the parameters and the seed, never on
    ``workers`` or the MPI ranks.

    The parameters come in groups: the model (``p`` to ``g4``), the run's
    length (``thermalization`` to ``measure_every``), the sampler and the
    exchange (``sampler`` to ``start``), the parallel layout (``workers``,
    ``comm``), files and resume (``checkpoint`` to ``resume``), and what is
    recorded (``spectra``, ``progress``).

    Parameters
    ----------
    p, q : int
        **The model.** The Clifford type (p, q).
    dim : int
        N, the size of the random matrices.
    g2 : sequence of float
        The ladder: one g2 per rung, at least two, sorted without repeats
        (with a flavour ladder in ``fermions``, sorted, repeats allowed).
    g4 : float or sequence of float
        One g4 for every rung, or one per rung. Each rung's weight must be
        normalisable (g4 > 0, or g4 = 0 and g2 > 0).
    thermalization : int
        **The run's length.** Sweeps before the first measurement, in
        which the tuning runs.
    sweeps : int
        Measured sweeps of every rung, a multiple of ``measure_every``.
    measure_every : int, default 1
        Sweeps between measurements.
    sampler : {"metropolis", "hmc"}, default "metropolis"
        **The sampler and the exchange.** The algorithm of every replica,
        as for :func:`run_chain` (for "hmc" a sweep is one trajectory).
    scale : float, default 0.2
        The starting proposal scale of every rung.
    tune : bool, default True
        During thermalisation, tune each rung's proposal scale in blocks of
        ``tune_interval`` sweeps towards ``target_acceptance``, as in
        :func:`run_chain`, and freeze it at the geometric mean of its second
        half.
    target_acceptance : float or None, default None
        The acceptance the tuning aims at (None: 0.4 for Metropolis, 0.8 for
        HMC).
    tune_interval : int, default 10
        Sweeps per tuning block (of the scale and of the ladder).
    tune_ladder : bool, default False
        In the same blocks, move the interior rungs so that the exchange
        acceptances of neighbouring pairs become equal (see Notes); the two end
        rungs stay where they are, and the ladder is frozen for the measured
        part.
    trajectory_steps : int, default 10
        Leapfrog steps per HMC trajectory.
    eigenvalue_sweeps : int or None, default None
        Sweeps of eigenvalue moves after every sweep of each replica (types
        (1, 0) and (0, 1) only; see :mod:`mvl.chain.samplers`). None means 1 for
        those types without fermions, where the broken phase needs them, and 0
        for the others:
        single-entry chains and the exchange alone leave the phase of (1, 0)
        beyond the transition unequilibrated from N = 8 on (runs from random
        matrices and from the identity disagreed by up to 150 standard
        errors in Tr D^2, :doc:`/validation/tempering`).
    fermions : int or sequence of int, default 0
        The number k of flavours of complex fermions (without eigenvalue
        moves), one for every rung or one per rung (a flavour ladder, Notes):
        every rung samples ``exp(-S) |det' D|^k`` with its own couplings, by the
        sampler :func:`run_chain` takes with ``fermions``
        (``mvl._engine.FermionMetropolis``, or
        ``mvl._engine.FermionHybridMonteCarlo`` with its moves across the
        zeros of det' D). With one k the determinant is the same factor at
        every rung, so the exchange test and the reweighting between rungs are
        those without fermions (Notes). Where the sign of det' D changes ((1, 0) and
        (2, 1)) and k is odd, every measurement of a rung records it in
        the rung's ``fermion_sign``, :meth:`mvl.ChainResult.signed_estimate`
        gives <O sgn>/<sgn>, and a rung whose <sgn> is not clearly away from
        zero warns with :class:`mvl.fermions.SignProblemWarning`. Where the
        zeros of det' D separate sectors (``mvl._engine.has_fermion_sectors``),
        every measurement of every rung records the sector of the
        configuration there in the rung's ``sectors``
        (:class:`mvl.fermions.SectorCount`), and a replica that stayed in one
        sector warns (Warns). With 0 the run is the one without fermions, bit
        for bit.
    swap_every : int, default 1
        Sweeps between rounds of exchanges.
    seed : int or None, default None
        The root seed (drawn and recorded when omitted): each replica's
        sampler is seeded from it through ``numpy.random.SeedSequence``, and
        the swap decisions come from a PCG64 generator seeded from the same
        root. May be omitted on resume.
    start : {"identity", "random"}, default "identity"
        "identity" (every matrix 1, as the library builds it) or "random"
        (Gaussian matrices drawn from seeds derived from ``seed``).
    workers : int or None, default None
        **The parallel layout.** Threads running the sweeps of the
        replicas concurrently, outside the
        interpreter lock (default: the cores this process may use).
    comm : mpi4py communicator or None, default None
        Spread the replicas over its ranks (replica k on rank k mod size;
        start the program under ``mpirun``, every rank calling run_tempering
        with the same arguments). Only the traces, acceptance rates and rung
        labels travel during the run, and spectra and order parameters are
        collected at the end; every rank returns the same result, identical to
        that of one process.
    checkpoint : str or os.PathLike or None, default None
        **Files and resume.** As for :func:`run_chain`: the run's whole
        state (every replica and its generator, the exchange generator, the
        books and the measurements) is written atomically every
        ``checkpoint_every`` seconds and when the run stops. Not with
        ``comm`` over more than one rank.
    checkpoint_every : float, default 60.0
        Seconds of wall time between checkpoints.
    resume : bool, default False
        Continue from ``checkpoint`` to the result an uninterrupted run gives,
        bit for bit.
    spectra : bool, default False
        **Recording.** Record the spectrum of D at every measurement of
        every rung.
    progress : bool or None, default None
        A progress bar of sweeps, as for :func:`run_chain`.

    Returns
    -------
    TemperingResult
        One chain per rung (ladder order), the ladder as measured, where each
        replica was, the order parameter (odd p + q), the exchange counts and
        round trips, and the warnings. Ctrl-C stops after the current sweeps
        and returns what was measured, marked ``interrupted``.

    Raises
    ------
    ValueError
        A ladder of fewer than two rungs, not sorted or with repeats; ``g4``
        neither one number nor one per rung; a flavour ladder not one k >= 0
        per rung, with k or g2 not sorted, with two equal neighbouring rungs,
        or with ``tune_ladder``; couplings that are not finite or
        not normalisable; other parameters a chain refuses (see
        :func:`run_chain`); tuning without one block of thermalisation;
        ``workers`` below 1; a checkpoint with ``comm`` over several ranks.
    mvl.StateError
        A resume with other parameters, from another version, or from a
        missing or damaged checkpoint.

    Warns
    -----
    mvl.FrozenChainWarning
        A rung whose measured part accepts under 1 % or whose Tr D^2 never
        changes (naming the rung), as a chain does.
    mvl.fermions.SignProblemWarning
        A rung that records the sign of det' D and whose <sgn> is not clearly
        away from zero (naming the rung).
    mvl.FrozenChainWarning
        With fermions on the types whose zeros of det' D separate sectors, a
        replica whose sector, up to D -> -D (M -> -M for (1, 0)), was the same
        at all measurements, wherever the exchange took it (naming the replica,
        the rungs it visited and its sector): the zeros vanish at every rung,
        so the exchange does not carry a configuration between sectors, and a
        rung's series can change as replicas arrive while none of them
        crosses a zero. See :func:`mvl.fermions.sector_problems`.
    mvl.ShortChainWarning
        With a flavour ladder (several k), always: the rungs' Gamma-method
        errors were found too small against the scatter of independent runs
        (Notes); take the errors from runs with other seeds.
    mvl.ExchangeWarning
        A neighbour pair that exchanged in under 1 % of its attempts, or a
        replica without a round trip, naming the rungs. The messages are kept
        in the rungs' and the result's ``warnings`` and in the file.

    See Also
    --------
    reweight : Curves over g2 from the rungs, with the maxima of chi.
    mvl.save_tempering : Write the result to HDF5.
    mvl.run_multicanonical : One walk across the transition instead of a ladder.

    Notes
    -----
    Neighbouring rungs a, b exchange their configurations with probability

    .. math::

        \min\left(1,\ \exp\left[(g_{2,a} - g_{2,b})(T_{2,a} - T_{2,b})
        + (g_{4,a} - g_{4,b})(T_{4,a} - T_{4,b})\right]\right),

    :math:`T_2, T_4` the current Tr D^2 and Tr D^4 at the rungs: the ratio of
    exp(-S) after and before the exchange, so each rung samples its own weight
    (detailed balance). With one k of fermions for all rungs every rung's
    weight carries the same factor ``|det' D|^k``, which an exchange of configurations leaves where it
    is: it cancels from the ratio, and from the reweighting between rungs. Even pairs (0-1, 2-3, ...) and odd pairs (1-2, 3-4, ...)
    are tried in turn. The random streams travel with the configurations: an
    exchange moves nothing but two rung labels.

    A flavour ladder (``fermions`` one k per rung, e.g. ``g2 = [-0.5] * 3``,
    ``fermions = [0, 1, 2]``) gives every rung the weight
    :math:`e^{-S_r} |\det' D|^{k_r}`, each rung with the sampler
    :func:`run_chain` takes for its k (a replica arriving at a rung of
    another k takes that sampler, its random stream going on). Exchanging
    configurations x (at a) and y (at b) is accepted with probability

    .. math::

        \min\left(1,\ e^{-[S_a(y) + S_b(x) - S_a(x) - S_b(y)]}\right),
        \qquad S_r = g_{2,r} \operatorname{Tr} D^2 + g_{4,r} \operatorname{Tr} D^4
        - k_r \log|\det' D|,

    the exponent above plus :math:`(k_b - k_a)(L_a - L_b)`, L the ``log|det' D|``
    of the configurations at a and b, computed densely at every round of
    exchanges. At k = 0 nothing vanishes and at k = 1 the zeros of det' D are
    simple, so configurations cross between the sectors there and come back
    to the rungs of more flavours in other sectors. Only the rungs of one k
    share a weight: :func:`reweight` refuses the chains of a flavour ladder,
    and ``tune_ladder`` (which moves g2) is refused with it. The rungs'
    Gamma-method errors are too small in a flavour ladder: at (0, 3), N = 3,
    k = 0, 1, 2, the scatter of independent runs of 20 000 sweeps was 1.3
    (eight runs) and 2.2 (four runs) times them, and every flavour-ladder
    run warns of it (:class:`mvl.ShortChainWarning`).

    With ``tune_ladder``, after each block each log-gap of the ladder grows by
    :math:`0.5\,(A_k - \bar A)`, :math:`A_k` the exchange acceptance of pair k,
    and the gaps are rescaled to the span.

    For odd p + q each measurement records the spectral skewness
    :math:`s_3 = \langle\lambda^3\rangle / \langle\lambda^2\rangle^{3/2}`
    (:func:`mvl.tempering.spectral_skewness`): 0 in the symmetric phase, near
    +-1 once the spectrum sits on one side.

    Examples
    --------
    >>> import mvl
    >>> t = mvl.run_tempering(1, 0, 4, [-3.0, -2.0, -1.0], 1.0, sweeps=300,
    ...                       thermalization=50, seed=2, workers=1, progress=False)
    >>> len(t.chains), t.chains[0].measurements, t.swap_attempts.shape
    (3, 300, (2,))
    """
    from .. import __version__

    saved = open_checkpoint(checkpoint, resume, "mvl.tempering")
    if seed is None:
        seed = int(saved["parameters"]["seed"]) if saved is not None else secrets.randbits(63)
    ladder = _ladder(g2, "g2")
    flavours = _flavours(fermions)
    g4_values = _ladder(g4, "g4") if isinstance(g4, (list, tuple, np.ndarray)) else (float(g4),) * len(ladder)
    par = TemperingParameters.from_record(dict(
        p=index(p), q=index(q), dim=index(dim), g2=ladder, g4=g4_values, sweeps=index(sweeps),
        thermalization=index(thermalization), measure_every=index(measure_every), swap_every=index(swap_every),
        scale=float(scale), tune=bool(tune),
        target_acceptance=float(DEFAULT_TARGET.get(sampler, 0.4) if target_acceptance is None else target_acceptance),
        tune_interval=index(tune_interval), tune_ladder=bool(tune_ladder), seed=index(seed), spectra=bool(spectra),
        start=str(start), sampler=str(sampler), trajectory_steps=index(trajectory_steps),
        eigenvalue_sweeps=(int(p + q == 1 and not flavours[0]) if eigenvalue_sweeps is None
                           else index(eigenvalue_sweeps)),
        fermions=flavours[0], flavours=flavours[1],
    ))  # fmt: skip
    if any(not math.isfinite(value) for value in (*par.g2, *par.g4)):
        raise ValueError(f"couplings must be finite, got g2 = {list(par.g2)}, g4 = {list(par.g4)}")
    _validate(par)
    if workers is None:
        workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    if index(workers) < 1:
        raise ValueError(f"workers must be at least 1, got {workers}")
    expected = {"parameters": checkpoint_parameters(par), "library_version": _mvl.__version__,
                "package_version": __version__}  # fmt: skip
    keeper = prepare_checkpoint(checkpoint, checkpoint_every, saved and {k: saved[k] for k in expected}, expected)
    ranks = Ranks(comm, par.rungs)
    if comm is not None and checkpoint is not None and ranks.size > 1:
        raise ValueError("checkpoints of a tempering run spread over MPI ranks are not supported; run it in one process")
    run = TemperingRun(par, int(workers), __version__, ranks)
    if saved is not None:
        run.restore(saved)
    with keeper, progress_bar(par.thermalization + par.sweeps, progress) as bar, StopRequest() as stop:
        result = run.execute(bar, stop, keeper)
    for r, chain in enumerate(result.chains):
        signs = sign_problems(chain.fermion_sign) if chain.fermion_sign is not None else ()
        rung = f"rung {r} ({rung_couplings(result, r)}): "
        emit(tuple(message for message in chain.warnings if message not in signs), FrozenChainWarning, rung)
        emit(signs, SignProblemWarning, rung)
    stuck = replica_sector_problems(result)
    emit(stuck, FrozenChainWarning)
    if len(set(par.flavours)) > 1:
        emit((FLAVOUR_LADDER_ERRORS,), ShortChainWarning)
    emit(tuple(message for message in result.warnings if message not in stuck), ExchangeWarning)
    return result
