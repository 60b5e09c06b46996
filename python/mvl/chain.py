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

import array
import dataclasses
import math
import os
import secrets
import signal
import sys
import threading
import time
import types
from collections.abc import Callable
from dataclasses import dataclass, field, fields
from math import comb
from operator import index
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
from tqdm import tqdm

import _mvl

from . import _engine, analysis
from .analysis import Estimate
from .samplers import DEFAULT_TARGET, check_eigenvalue_sweeps, check_sampler, make_sampler, units_per_sweep

if TYPE_CHECKING:
    from .stream import StoredSpectra

__all__ = [
    "ChainParameters",
    "ChainResult",
    "OBSERVABLES",
    "check_normalisable",
    "derive_seeds",
    "proposals_per_sweep",
    "run_chain",
]

# Names of the measured series and how they are printed.
OBSERVABLES: dict[str, str] = {
    "acceptance": "acceptance",
    "action": "S",
    "trace_d2": "Tr D^2",
    "trace_d4": "Tr D^4",
}
# Derived quantities with a jackknife error.
DERIVED: dict[str, str] = {
    "susceptibility": "chi = var(Tr D^2)/N^2",
}

SEED_LIMIT = 2**32  # the sampler's seed is an unsigned 32-bit integer
# One call makes fewer proposals than this, so that rate * proposals gives the
# accepted count back exactly (and within the sampler's signed 32-bit num_steps).
_INT32_LIMIT = 2**31

# Scale tuning: after each block the scale is multiplied by
# exp(TUNE_GAIN * (acceptance - target)), clipped to this range.
TUNE_GAIN = 2.5
TUNE_FACTOR_RANGE = (0.25, 4.0)


def proposals_per_sweep(p: int, q: int, dim: int) -> int:
    """Single-entry proposals in one sweep of the sampler: n N^2 - n_L.

    This is also the number of real degrees of freedom of the random
    matrices (an L-type matrix enters D through a commutator, so its trace
    drops out), the right-hand side of the Schwinger-Dyson identity
    <2 g2 Tr D^2 + 4 g4 Tr D^4> = n N^2 - n_L.

    The n = 2^(p+q-1) random matrices belong to the odd products of the
    p + q gamma matrices. A product of k gammas, a of them anti-Hermitian,
    is Hermitian (H-type) when a + k(k-1)/2 is even and anti-Hermitian
    (L-type, entering D multiplied by i) otherwise; n_L counts the latter.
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


@dataclass(frozen=True)
class ChainParameters:
    """Everything that determines a chain (together with the library version).

    ``scale`` is the proposal scale given by the caller: the scale used
    throughout when ``tune`` is off, the starting point of the tuning when
    it is on. ``sweeps`` counts the sweeps after thermalisation, measured
    every ``measure_every`` sweeps.
    """

    p: int
    q: int
    dim: int
    g2: float
    g4: float
    sweeps: int
    thermalization: int
    measure_every: int
    scale: float
    tune: bool
    target_acceptance: float
    tune_interval: int
    seed: int
    spectra: bool
    sampler: str = "metropolis"
    trajectory_steps: int = 10
    eigenvalue_sweeps: int = 0

    @property
    def measurements(self) -> int:
        return self.sweeps // self.measure_every


def _empty(dtype: Any = np.float64) -> npt.NDArray[Any]:
    return np.zeros(0, dtype=dtype)


@dataclass(eq=False)
class ChainResult:
    """The measured series of one chain with the parameters that made it.

    Series (one entry per measurement, taken after every ``measure_every``
    sweeps once thermalisation is over):

    * ``sweep``: production sweeps done when the measurement was taken;
    * ``acceptance``: acceptance rate of the sweeps since the previous
      measurement;
    * ``action``: S = g_2 Tr D^2 + g_4 Tr D^4;
    * ``trace_d2``, ``trace_d4``: Tr D^2 and Tr D^4;
    * ``spectra``: the eigenvalues of D, one ascending row per measurement,
      or None when they were not recorded.

    ``scale_used`` is the proposal scale of the measured part of the chain
    (the tuned value when tuning was on). The ``tuning_*`` arrays hold, for
    each thermalisation block of a tuned run, the scale, the acceptance and
    the sampler seed of the block; they are empty otherwise.
    ``thermalization_acceptance`` is the acceptance rate of the whole
    thermalisation. ``interrupted`` is true when the run was stopped before
    all measurements were taken. ``elapsed`` is the wall time in seconds.
    """

    parameters: ChainParameters
    sweep: npt.NDArray[np.int64] = field(default_factory=lambda: _empty(np.int64))
    acceptance: npt.NDArray[np.float64] = field(default_factory=_empty)
    action: npt.NDArray[np.float64] = field(default_factory=_empty)
    trace_d2: npt.NDArray[np.float64] = field(default_factory=_empty)
    trace_d4: npt.NDArray[np.float64] = field(default_factory=_empty)
    spectra: npt.NDArray[np.float64] | StoredSpectra | None = None
    scale_used: float = math.nan
    tuning_scale: npt.NDArray[np.float64] = field(default_factory=_empty)
    tuning_acceptance: npt.NDArray[np.float64] = field(default_factory=_empty)
    tuning_seed: npt.NDArray[np.int64] = field(default_factory=lambda: _empty(np.int64))
    thermalization_acceptance: float = math.nan
    interrupted: bool = False
    elapsed: float = 0.0
    library_version: str = _mvl.__version__
    package_version: str = ""

    @property
    def measurements(self) -> int:
        """Number of measurements taken."""
        return int(self.sweep.size)

    @property
    def complete(self) -> bool:
        """True when every planned measurement was taken."""
        return not self.interrupted and self.measurements == self.parameters.measurements

    def series(self, name: str) -> npt.NDArray[np.float64]:
        """The series of one observable (a key of OBSERVABLES)."""
        if name not in OBSERVABLES:
            raise KeyError(f"unknown observable {name!r}; choose from {', '.join(OBSERVABLES)}")
        values: npt.NDArray[np.float64] = getattr(self, name)
        return values

    def estimate(self, name: str) -> Estimate:
        """Mean and error of an observable or derived quantity.

        Observables (keys of OBSERVABLES) are analysed with the Gamma
        method, their tau_int in units of measurements; the susceptibility
        of Tr D^2, var(Tr D^2) / N^2, gets a binned jackknife error.
        """
        if name == "susceptibility":
            return analysis.susceptibility(self.trace_d2, float(self.parameters.dim) ** 2)
        return analysis.gamma_method(self.series(name), name=OBSERVABLES[name])

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, ChainResult):
            return NotImplemented
        for f in fields(self):
            a, b = getattr(self, f.name), getattr(other, f.name)
            if f.name == "spectra":  # spectra kept in a file compare by their values
                a, b = (None if x is None else np.asarray(x) for x in (a, b))
            if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
                if a is None or b is None or a.dtype.kind != b.dtype.kind:
                    return False
                if not np.array_equal(a, b, equal_nan=a.dtype.kind == "f"):
                    return False
            elif isinstance(a, float) and isinstance(b, float):
                if not (a == b or (math.isnan(a) and math.isnan(b))):
                    return False
            elif a != b:
                return False
        return True


class _StopRequest:
    """Turns the first Ctrl-C of a run into a request to stop between chunks.

    The request is a flag that the run loop reads after every sampler call.
    The previous handler is put back as soon as the flag is set, so a second
    Ctrl-C interrupts at once. Outside the main thread, or when SIGINT is
    ignored or handled outside Python, nothing is installed.
    """

    def __init__(self) -> None:
        self.requested = False
        self._previous: Any = None

    def __enter__(self) -> _StopRequest:
        if threading.current_thread() is threading.main_thread():
            previous = signal.getsignal(signal.SIGINT)
            if previous is not None and previous is not signal.SIG_IGN:
                self._previous = previous
                signal.signal(signal.SIGINT, self._handle)
        return self

    def _handle(self, signum: int, frame: types.FrameType | None) -> None:
        self.requested = True
        signal.signal(signal.SIGINT, self._previous)

    def __exit__(self, *exc: object) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)


def _check(condition: bool, message: str) -> None:
    if not condition:
        raise ValueError(message)


def check_normalisable(g2: float, g4: float) -> None:
    """Refuse couplings whose weight exp(-S) cannot be normalised.

    S = g2 Tr D^2 + g4 Tr D^4 is bounded below exactly when g4 > 0, or
    g4 = 0 and g2 > 0 (a Gaussian weight); otherwise S runs to minus
    infinity along some direction and a chain drifts without bound.
    """
    _check(
        math.isfinite(g2) and math.isfinite(g4),
        f"couplings must be finite, got g2 = {g2}, g4 = {g4}",
    )
    _check(
        g4 > 0.0 or (g4 == 0.0 and g2 > 0.0),
        f"the weight exp(-S) with g2 = {g2}, g4 = {g4} cannot be normalised: S = g2 Tr D^2 + g4 Tr D^4 "
        "is unbounded below unless g4 > 0, or g4 = 0 and g2 > 0",
    )


def _validate(par: ChainParameters) -> None:
    _check(par.sweeps >= 0, f"sweeps must be non-negative, got {par.sweeps}")
    _check(par.measure_every >= 1, f"measure_every must be at least 1, got {par.measure_every}")
    _check(
        par.sweeps % par.measure_every == 0,
        f"sweeps ({par.sweeps}) must be a multiple of measure_every ({par.measure_every})",
    )
    _check(par.thermalization >= 0, f"thermalization must be non-negative, got {par.thermalization}")
    _check(math.isfinite(par.scale) and par.scale > 0, f"scale must be positive, got {par.scale}")
    _check(0 <= par.seed < SEED_LIMIT, f"seed must lie in 0 .. {SEED_LIMIT - 1}, got {par.seed}")
    check_normalisable(par.g2, par.g4)
    check_sampler(par.sampler, par.trajectory_steps)
    check_eigenvalue_sweeps(par.p, par.q, par.eigenvalue_sweeps)
    if par.tune:
        _check(
            0.0 < par.target_acceptance < 1.0,
            f"target acceptance must lie strictly between 0 and 1, got {par.target_acceptance}",
        )
        _check(par.tune_interval >= 1, f"tune_interval must be at least 1, got {par.tune_interval}")
        _check(
            par.thermalization >= par.tune_interval,
            f"tuning the scale needs at least one block of {par.tune_interval} "
            f"thermalisation sweeps, got thermalization = {par.thermalization}",
        )


def derive_seeds(root: int, count: int) -> list[int]:
    """``count`` independent sampler seeds: SeedSequence(root).spawn(count), 32 bits each."""
    children = np.random.SeedSequence(root).spawn(count)
    return [int(child.generate_state(1, np.uint32)[0]) for child in children]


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
    tune: bool = False,
    target_acceptance: float | None = None,
    tune_interval: int = 10,
    seed: int | None = None,
    spectra: bool = False,
    sampler: str = "metropolis",
    trajectory_steps: int = 10,
    eigenvalue_sweeps: int = 0,
    progress: bool | None = None,
    chunk_seconds: float = 0.2,
    callback: Callable[[int, dict[str, float]], None] | None = None,
    on_spectrum: Callable[[npt.NDArray[np.float64]], None] | None = None,
    output: str | os.PathLike[str] | None = None,
    checkpoint: str | os.PathLike[str] | None = None,
    checkpoint_every: float = 60.0,
    resume: bool = False,
) -> ChainResult:
    """Sample Dirac operators of type (p, q) on dim x dim matrices.

    The weight is exp(-S) with S = g2 Tr D^2 + g4 Tr D^4; it must be
    normalisable (g4 > 0, or g4 = 0 and g2 > 0), else ValueError. The chain
    starts from the operator the library builds (every random matrix the
    identity), makes ``thermalization`` sweeps that are not measured, then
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
    second depends on the type, size and coupling (the table in the README,
    ``bench/samplers.py``): HMC for multi-matrix types at N >= 20 and strong
    coupling (negative g2), where it gave 3.5x to 3.9x the independent
    samples per second of Tr D^2 at (1, 3); Metropolis at weak coupling and
    for small or single-matrix types, where HMC gave 0.3x to 1.2x. The
    default target acceptance of the tuning is 0.4 for Metropolis and 0.8 for
    HMC.

    ``eigenvalue_sweeps`` (types (1, 0) and (0, 1) only): sweeps of
    eigenvalue moves after every sweep of the sampler (see
    :mod:`mvl.samplers`). Use 1 near and beyond the transition of these
    types, where single-entry chains stick on one level of Tr D^2 for
    10^5 sweeps and more; with 0 (the default) the chain is exactly the one
    ``_mvl.Metropolis`` makes.

    Proposal scale: ``scale`` is used as given unless ``tune`` is set. With
    ``tune`` the thermalisation runs in blocks of ``tune_interval`` sweeps;
    after each block the scale is multiplied by
    exp(2.5 (acceptance - target_acceptance)) (at most by 4 either way), and
    the measured part runs at the geometric mean of the scales proposed over
    the second half of the blocks, frozen. Each block uses a fresh sampler,
    seeded from ``seed`` through ``numpy.random.SeedSequence``; the measured
    part of the chain always uses ``seed`` itself, so an untuned chain is
    the one a single ``_mvl.Metropolis(g2, g4, scale, k, seed)`` produces.

    ``seed`` (0 .. 2^32 - 1) is drawn at random when omitted and recorded in
    the result. The result depends only on the parameters and the seed: the
    sampler is called in chunks of about ``chunk_seconds`` (0 means one sweep
    per call), which governs only how often the progress bar moves, how
    soon Ctrl-C is noticed and when checkpoints can be written.

    ``output``: the chain file (HDF5, the layout of :func:`mvl.save`), written
    as the run goes: each measurement and spectrum is appended when taken,
    and the spectra of the result are read from the file on demand
    (:class:`mvl.stream.StoredSpectra`), so memory does not grow with the
    run. The file says ``complete`` = false until the run has finished.

    ``checkpoint``: a file that receives, atomically and every
    ``checkpoint_every`` seconds of wall time (and when the run stops), all
    that decides how the chain continues. Called again with the same
    arguments and ``resume=True``, the run continues from it and gives a
    result identical, bit for bit, to an uninterrupted run (only ``elapsed``
    differs); ``seed`` may then be omitted. A resume with other parameters,
    from another version, or from a missing or damaged checkpoint raises
    :class:`mvl.state.StateError` and changes nothing. Without ``resume`` an
    existing checkpoint is refused, not overwritten. Unwritable ``output``
    or ``checkpoint`` paths fail before the first sweep.

    ``progress``: a tqdm bar on standard error; None shows it only when
    standard error is a terminal. Ctrl-C during the run stops it after the
    current chunk (writing a checkpoint if one is kept) and returns what was
    measured so far, with ``interrupted`` set; a second Ctrl-C raises
    KeyboardInterrupt at once. ``callback(i, values)``, if given, is called
    after measurement i with the measured values by name. ``on_spectrum``, if
    given, receives the spectrum of D (ascending) at every measurement,
    whether or not ``spectra`` records it: pass the ``add`` of a
    :class:`mvl.SpectralAccumulator` to gather spectral observables on the
    fly without storing a single spectrum.
    """
    from . import __version__
    from .checkpoint import open_chain_checkpoint, prepare_chain_checkpoint

    saved = open_chain_checkpoint(checkpoint, resume)
    if seed is None:
        seed = int(saved["parameters"]["seed"]) if saved is not None else secrets.randbits(32)
    par = ChainParameters(
        p=index(p), q=index(q), dim=index(dim), g2=float(g2), g4=float(g4),
        sweeps=index(sweeps), thermalization=index(thermalization), measure_every=index(measure_every),
        scale=float(scale), tune=bool(tune),
        target_acceptance=float(DEFAULT_TARGET.get(sampler, 0.4) if target_acceptance is None else target_acceptance),
        tune_interval=index(tune_interval), seed=index(seed), spectra=bool(spectra), sampler=str(sampler),
        trajectory_steps=index(trajectory_steps), eigenvalue_sweeps=index(eigenvalue_sweeps),
    )  # fmt: skip
    _validate(par)
    dirac = _mvl.DiracOperator(par.p, par.q, par.dim)  # checks the type and size
    versions = {"library_version": _mvl.__version__, "package_version": __version__}
    record = {"parameters": dataclasses.asdict(par), **versions}
    keeper = prepare_chain_checkpoint(checkpoint, checkpoint_every, record, output, saved)
    bar = tqdm(
        total=par.thermalization + par.sweeps, unit="sweep", desc="thermalising",
        disable=None if progress is None else not progress, file=sys.stderr, dynamic_ncols=True,
    )  # fmt: skip
    with keeper, bar, _StopRequest() as stop:
        run = _ChainRun(par, dirac, versions, output, chunk_seconds, bar, stop, callback, on_spectrum)
        if saved is not None:
            run.restore(saved)
        return run.execute(keeper)


_SERIES_NAMES = ("acceptance", "action", "trace_d2", "trace_d4")
_STAGES = ("tune", "thermalise", "measure", "done")


@dataclass
class _Cursor:
    """Where a chain stands between two sampler calls. With the operator, the
    sampler's state and the measurements so far it fixes the rest of the chain."""

    stage: str  # one of _STAGES
    block: int = 0  # tuning block, or measurement, in progress
    swept: int = 0  # sweeps made of it so far
    accepted: int = 0  # proposals accepted in them
    accepted_total: int = 0  # over the finished tuning blocks
    scale: float = math.nan  # the tuning scale of the block in progress
    proposed: list[float] = field(default_factory=list)  # scale proposed after each tuning block
    tuning_acceptance: list[float] = field(default_factory=list)
    tuning_scale: list[float] = field(default_factory=list)


class _ChainRun:
    """One chain as a sequence of sampler calls that can stop after any call
    and continue from a checkpoint as if it never had.

    Counts accepted proposals as integers (rate x proposals of the call), so
    an acceptance rate over many calls is the same number as one call over
    the same sweeps would return.
    """

    def __init__(
        self,
        par: ChainParameters,
        dirac: _mvl.DiracOperator,
        versions: dict[str, str],
        output: str | os.PathLike[str] | None,
        chunk_seconds: float,
        bar: tqdm[Any],
        stop: _StopRequest,
        callback: Callable[[int, dict[str, float]], None] | None,
        on_spectrum: Callable[[npt.NDArray[np.float64]], None] | None = None,
    ) -> None:
        self.par, self.dirac, self.versions, self.output = par, dirac, versions, output
        self.on_spectrum = on_spectrum
        self.chunk_seconds, self.bar, self.stop, self.callback = chunk_seconds, bar, stop, callback
        self.spp = units_per_sweep(par.sampler, proposals_per_sweep(par.p, par.q, par.dim))
        self.blocks: list[int] = []
        if par.tune:
            self.blocks = [par.tune_interval] * (par.thermalization // par.tune_interval)
            self.blocks[-1] += par.thermalization % par.tune_interval
        self.block_seeds = derive_seeds(par.seed, len(self.blocks)) if par.tune else []
        first = "tune" if par.tune else "thermalise" if par.thermalization else "measure"
        self.cursor = _Cursor(stage=first, scale=par.scale)
        self.scale_used = math.nan if par.tune else par.scale
        self.thermalization_acceptance = math.nan
        self.series = {name: array.array("d") for name in _SERIES_NAMES}
        self.spectra: list[npt.NDArray[np.float64]] | None = [] if par.spectra and output is None else None
        self.sampler: Any = None  # a Metropolis or a HybridMonteCarlo
        self.sampler_scale = math.nan
        self.sampler_steps = 0
        self.per_call = 0
        self.seconds = 0.0  # time spent in the sampler ...
        self.sweeps_timed = 0  # ... for this many sweeps
        self.elapsed_before = 0.0
        self.streamed_before: int | None = None
        self.stream: Any = None
        self._skip_to_done_if_nothing_to_measure()

    # -- the chain ---------------------------------------------------------

    def execute(self, keeper: Any) -> ChainResult:
        from .stream import ChainStream

        stream = None
        if self.output is not None:
            stream = ChainStream(self.output, self.par, self.versions, resume_count=self.streamed_before)
        self.stream = stream
        started = time.perf_counter()
        self.bar.update(self._sweeps_done())
        try:
            while self.cursor.stage != "done" and not self.stop.requested:
                self._call_sampler()
                if keeper.due():
                    keeper.save(lambda: self._checkpoint_fields(started, stream))
            keeper.save(lambda: self._checkpoint_fields(started, stream))
        finally:
            if stream is not None:
                stream.close()
        result = self._result(self.elapsed_before + time.perf_counter() - started)
        if stream is not None:
            stream.finish(result)
            result.spectra = stream.spectra()
        return result

    def _segment_length(self) -> int:
        stage = self.cursor.stage
        if stage == "tune":
            return self.blocks[self.cursor.block]
        return self.par.thermalization if stage == "thermalise" else self.par.measure_every

    def _call_sampler(self) -> None:
        cursor, length, par = self.cursor, self._segment_length(), self.par
        if self.sampler is None:
            tuning = cursor.stage == "tune"
            self.sampler_scale = cursor.scale if tuning else self.scale_used
            seed = self.block_seeds[cursor.block] if tuning else self.par.seed
            self.sampler = make_sampler(par.sampler, par.g2, par.g4, self.sampler_scale, 1, seed, par.trajectory_steps)
            self.sampler_steps = 1
        if self.per_call == 0 or cursor.swept % self.per_call != 0:
            self._probe(length)
            self.per_call = self._sweeps_per_call(length, cursor.swept)
        if self.per_call != self.sampler_steps:
            _engine.set_settings(self.sampler, self.par.g2, self.par.g4, self.sampler_scale, self.per_call)
            self.sampler_steps = self.per_call
        start = time.perf_counter()
        rate = _engine.update(self.sampler, self.dirac, self.par.eigenvalue_sweeps)
        self.seconds += time.perf_counter() - start
        self.sweeps_timed += self.per_call
        cursor.swept += self.per_call
        if self.spp:
            cursor.accepted += round(rate * self.spp * self.per_call)
        self.bar.update(self.per_call)
        if cursor.swept == length:
            self._finish_segment(length)

    def _finish_segment(self, length: int) -> None:
        cursor = self.cursor
        rate = self._rate(cursor.accepted, length)
        if cursor.stage == "tune":
            cursor.accepted_total += cursor.accepted
            cursor.tuning_scale.append(cursor.scale)
            cursor.tuning_acceptance.append(rate)
            if not math.isnan(rate):
                factor = math.exp(TUNE_GAIN * (rate - self.par.target_acceptance))
                cursor.scale *= min(max(factor, TUNE_FACTOR_RANGE[0]), TUNE_FACTOR_RANGE[1])
            cursor.proposed.append(cursor.scale)
            self.bar.set_postfix(scale=f"{cursor.scale:.3g}", acceptance=f"{rate:.3f}", refresh=False)
            self.sampler = None
            cursor.block += 1
            if cursor.block == len(self.blocks):
                tail = cursor.proposed[len(cursor.proposed) // 2 :]
                self.scale_used = float(np.exp(np.mean(np.log(tail))))
                self.thermalization_acceptance = self._rate(cursor.accepted_total, sum(self.blocks))
                self._enter("measure")
        elif cursor.stage == "thermalise":
            self.thermalization_acceptance = rate
            self._enter("measure")
        else:
            self._measure(rate)
            cursor.block += 1
            if cursor.block == self.par.measurements:
                self._enter("done")
        cursor.swept = cursor.accepted = 0
        self.per_call = 0

    def _enter(self, stage: str) -> None:
        self.cursor.stage, self.cursor.block = stage, 0
        if stage == "measure":
            self.bar.set_description("measuring")
        self._skip_to_done_if_nothing_to_measure()

    def _skip_to_done_if_nothing_to_measure(self) -> None:
        if self.cursor.stage == "measure" and self.cursor.block >= self.par.measurements:
            self.cursor.stage = "done"

    def _measure(self, rate: float) -> None:
        d2 = _mvl.Action(1.0, 0.0).calculate_s(self.dirac)
        d4 = _mvl.Action(0.0, 1.0).calculate_s(self.dirac)
        index_ = self.cursor.block
        values = {
            "sweep": float((index_ + 1) * self.par.measure_every),
            "acceptance": rate,
            "action": self.par.g2 * d2 + self.par.g4 * d4,
            "trace_d2": d2,
            "trace_d4": d4,
        }
        for name in _SERIES_NAMES:
            self.series[name].append(values[name])
        wanted = self.par.spectra or self.on_spectrum is not None
        spectrum = _engine.eigenvalues(self.dirac)[:, 0] if wanted else None
        if self.on_spectrum is not None and spectrum is not None:
            self.on_spectrum(spectrum)
        if self.spectra is not None and spectrum is not None:
            self.spectra.append(spectrum)
        if self.stream is not None:
            self.stream.append(values, spectrum)
        self.bar.set_postfix(acceptance=f"{rate:.3f}", refresh=False)
        if self.callback is not None:
            self.callback(index_, values)

    # -- chunking ----------------------------------------------------------

    def _probe(self, length: int) -> None:
        """Time one sweep on a scratch operator when a chunk size must be chosen."""
        if self.sweeps_timed or length <= 1 or not 0.0 < self.chunk_seconds < math.inf:
            return
        scratch = _mvl.DiracOperator(self.par.p, self.par.q, self.par.dim)
        start = time.perf_counter()
        par = self.par
        scratch_sampler = make_sampler(par.sampler, par.g2, par.g4, self.sampler_scale, 1, 0, par.trajectory_steps)
        _engine.update(scratch_sampler, scratch, par.eigenvalue_sweeps)
        self.seconds, self.sweeps_timed = time.perf_counter() - start, 1

    def _sweeps_per_call(self, length: int, swept: int) -> int:
        """Largest divisor of ``length`` (and of the sweeps already made of it)
        whose call fits the chunk time and keeps the proposals of one call
        below 2^31."""
        if length <= 1 or self.chunk_seconds <= 0.0:
            return 1
        per_sweep = self.seconds / self.sweeps_timed if self.sweeps_timed else 0.0
        for k in range(length, 0, -1):
            fits = k * self.spp < _INT32_LIMIT and k * per_sweep <= self.chunk_seconds
            if length % k == 0 and swept % k == 0 and fits:
                return k
        return 1

    def _rate(self, accepted: int, sweeps: int) -> float:
        return accepted / (self.spp * sweeps) if self.spp and sweeps else math.nan

    def _sweeps_done(self) -> int:
        cursor = self.cursor
        if cursor.stage == "tune":
            return sum(self.blocks[: cursor.block]) + cursor.swept
        if cursor.stage == "thermalise":
            return cursor.swept
        measured = self.par.thermalization + cursor.block * self.par.measure_every
        return measured + (cursor.swept if cursor.stage == "measure" else 0)

    # -- results and checkpoints -------------------------------------------

    def _result(self, elapsed: float) -> ChainResult:
        cursor, done = self.cursor, len(self.series["trace_d2"])
        result = ChainResult(self.par, package_version=self.versions["package_version"])
        result.sweep = np.arange(1, done + 1, dtype=np.int64) * self.par.measure_every
        for name in _SERIES_NAMES:
            setattr(result, name, np.array(self.series[name], dtype=np.float64))
        if self.spectra is not None:
            side = 2 ** ((self.par.p + self.par.q) // 2) * self.par.dim**2
            result.spectra = np.array(self.spectra).reshape(done, side)
        result.scale_used = self.scale_used
        result.tuning_scale = np.array(cursor.tuning_scale, dtype=np.float64)
        result.tuning_acceptance = np.array(cursor.tuning_acceptance, dtype=np.float64)
        result.tuning_seed = np.array(self.block_seeds[: len(cursor.tuning_scale)], dtype=np.int64)
        result.thermalization_acceptance = self.thermalization_acceptance
        result.interrupted = done < self.par.measurements
        result.elapsed = elapsed
        return result

    def _checkpoint_fields(self, started: float, stream: Any) -> dict[str, Any]:
        from .state import operator_state, sampler_state

        if stream is not None:
            stream.flush()  # what the checkpoint counts must be on disk first
        cursor = self.cursor
        record: dict[str, Any] = {
            "kind": "mvl.chain",
            "parameters": dataclasses.asdict(self.par),
            **self.versions,
            **{f.name: getattr(cursor, f.name) for f in fields(_Cursor)},
            "scale_used": self.scale_used,
            "thermalization_acceptance": self.thermalization_acceptance,
            "elapsed": self.elapsed_before + time.perf_counter() - started,
            "streamed": None if stream is None else stream.count,
            "operator": operator_state(self.dirac),
        }
        for name in _SERIES_NAMES:
            record[f"series_{name}"] = np.array(self.series[name], dtype=np.float64)
        if self.spectra is not None:
            side = 2 ** ((self.par.p + self.par.q) // 2) * self.par.dim**2
            record["spectra"] = np.array(self.spectra, dtype=np.float64).reshape(len(self.spectra), side)
        if self.sampler is not None:
            record.update({f"sampler_{k}": v for k, v in sampler_state(self.sampler).items()})
        return record

    def restore(self, saved: dict[str, Any]) -> None:
        """Continue from a checkpoint made by :meth:`_checkpoint_fields`."""
        from .state import restore_operator, restore_sampler

        self.cursor = _Cursor(**{f.name: saved[f.name] for f in fields(_Cursor)})
        self.scale_used = float(saved["scale_used"])
        self.thermalization_acceptance = float(saved["thermalization_acceptance"])
        self.elapsed_before = float(saved["elapsed"])
        self.streamed_before = saved["streamed"]
        for name in _SERIES_NAMES:
            self.series[name] = array.array("d", saved[f"series_{name}"].tolist())
        if self.spectra is not None:
            self.spectra = list(saved["spectra"])
        restore_operator(self.dirac, saved["operator"])
        if "sampler_generator" in saved:
            sampler = {k.removeprefix("sampler_"): v for k, v in saved.items() if k.startswith("sampler_")}
            self.sampler = restore_sampler(sampler)
            self.sampler_scale, self.sampler_steps = float(sampler["scale"]), int(sampler["num_steps"])
        if self.cursor.stage == "measure":
            self.bar.set_description("measuring")
