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

import math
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
from typing import Any

import numpy as np
import numpy.typing as npt
from tqdm import tqdm

import _mvl

from . import analysis
from .analysis import Estimate

__all__ = [
    "ChainParameters",
    "ChainResult",
    "OBSERVABLES",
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
    spectra: npt.NDArray[np.float64] | None = None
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


class _Driver:
    """Runs sweeps of one operator in chunks and keeps the books.

    Counts accepted proposals as integers (rate x proposals of the call), so
    an acceptance rate over many calls is the same number as one call over
    the same sweeps would return.
    """

    def __init__(
        self,
        dirac: _mvl.DiracOperator,
        spp: int,
        chunk_seconds: float,
        bar: tqdm[Any],
        stop: _StopRequest,
    ) -> None:
        self.dirac = dirac
        self.spp = spp
        self.chunk_seconds = chunk_seconds
        self.bar = bar
        self.stop = stop
        self.seconds = 0.0  # time spent in the sampler ...
        self.sweeps = 0  # ... for this many sweeps

    def sweeps_per_call(self, length: int) -> int:
        """Largest divisor of ``length`` that fits the chunk time."""
        if length <= 1 or self.chunk_seconds <= 0.0:
            return 1
        per_sweep = self.seconds / self.sweeps if self.sweeps else 0.0
        for k in range(length, 0, -1):
            if length % k == 0 and k * self.spp < _INT32_LIMIT and k * per_sweep <= self.chunk_seconds:
                return k
        return 1

    def probe(self, g2: float, g4: float, scale: float, length: int) -> None:
        """Time one sweep on a scratch operator when a chunk size must be chosen."""
        if self.sweeps or length <= 1 or not 0.0 < self.chunk_seconds < math.inf:
            return
        p, q = self.dirac.get_type()
        scratch = _mvl.DiracOperator(p, q, self.dirac.get_matrix_dimension())
        start = time.perf_counter()
        _mvl.Metropolis(g2, g4, scale, 1, 0).update_dirac(scratch)
        self.seconds, self.sweeps = time.perf_counter() - start, 1

    def run(self, sampler: _mvl.Metropolis, per_call: int, sweeps: int) -> int | None:
        """Make ``sweeps`` sweeps; the accepted count, or None if stopped first."""
        accepted = 0
        for done in range(per_call, sweeps + 1, per_call):
            start = time.perf_counter()
            rate = sampler.update_dirac(self.dirac)
            self.seconds += time.perf_counter() - start
            self.sweeps += per_call
            if self.spp:
                accepted += round(rate * self.spp * per_call)
            self.bar.update(per_call)
            if self.stop.requested and done < sweeps:
                return None
        return accepted

    def rate(self, accepted: int, sweeps: int) -> float:
        return accepted / (self.spp * sweeps) if self.spp and sweeps else math.nan


def _check(condition: bool, message: str) -> None:
    if not condition:
        raise ValueError(message)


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
    _check(
        math.isfinite(par.g2) and math.isfinite(par.g4),
        f"couplings must be finite, got g2 = {par.g2}, g4 = {par.g4}",
    )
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
    target_acceptance: float = 0.4,
    tune_interval: int = 10,
    seed: int | None = None,
    spectra: bool = False,
    progress: bool | None = None,
    chunk_seconds: float = 0.2,
    callback: Callable[[int, dict[str, float]], None] | None = None,
) -> ChainResult:
    """Sample Dirac operators of type (p, q) on dim x dim matrices.

    The weight is exp(-S) with S = g2 Tr D^2 + g4 Tr D^4. The chain starts
    from the operator the library builds (every random matrix the
    identity), makes ``thermalization`` sweeps that are not measured, then
    ``sweeps`` sweeps with a measurement after every ``measure_every``-th:
    acceptance rate, S, Tr D^2, Tr D^4 and, with ``spectra``, the
    eigenvalues of D. A sweep is n N^2 - n_L single-entry Metropolis
    proposals, as many as the random matrices have real degrees of freedom
    (:func:`proposals_per_sweep`).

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
    per call), which governs only how often the progress bar moves and how
    soon Ctrl-C is noticed.

    ``progress``: a tqdm bar on standard error; None shows it only when
    standard error is a terminal. Ctrl-C during the run stops it after the
    current chunk and returns what was measured so far, with
    ``interrupted`` set; a second Ctrl-C raises KeyboardInterrupt at once.
    ``callback(i, values)``, if given, is called after measurement i with
    the measured values by name.
    """
    from . import __version__

    if seed is None:
        seed = secrets.randbits(32)
    par = ChainParameters(
        p=index(p), q=index(q), dim=index(dim), g2=float(g2), g4=float(g4),
        sweeps=index(sweeps), thermalization=index(thermalization), measure_every=index(measure_every),
        scale=float(scale), tune=bool(tune), target_acceptance=float(target_acceptance),
        tune_interval=index(tune_interval), seed=index(seed), spectra=bool(spectra),
    )  # fmt: skip
    _validate(par)
    dirac = _mvl.DiracOperator(par.p, par.q, par.dim)  # checks the type and size
    result = ChainResult(par, package_version=__version__)
    started = time.perf_counter()
    bar = tqdm(
        total=par.thermalization + par.sweeps, unit="sweep", desc="thermalising",
        disable=None if progress is None else not progress, file=sys.stderr, dynamic_ncols=True,
    )  # fmt: skip
    with bar, _StopRequest() as stop:
        driver = _Driver(dirac, proposals_per_sweep(par.p, par.q, par.dim), chunk_seconds, bar, stop)
        if par.tune:
            _tune_scale(driver, par, result)
            untuned_sweeps, length = 0, par.measure_every
        else:
            result.scale_used = par.scale
            untuned_sweeps, length = par.thermalization, math.gcd(par.thermalization, par.measure_every)
        if not stop.requested:
            driver.probe(par.g2, par.g4, result.scale_used, length)
            per_call = driver.sweeps_per_call(length)
            sampler = _mvl.Metropolis(par.g2, par.g4, result.scale_used, per_call, par.seed)
            if untuned_sweeps:
                accepted = driver.run(sampler, per_call, untuned_sweeps)
                if accepted is not None:
                    result.thermalization_acceptance = driver.rate(accepted, untuned_sweeps)
            if not stop.requested:
                bar.set_description("measuring")
                _measure(driver, sampler, per_call, par, result, callback)
    result.interrupted = result.measurements < par.measurements
    result.elapsed = time.perf_counter() - started
    return result


def _tune_scale(driver: _Driver, par: ChainParameters, result: ChainResult) -> None:
    """Thermalise in blocks, adjusting the proposal scale after each block.

    Fills the tuning history, the frozen scale and the thermalisation
    acceptance of ``result``.
    """
    blocks = [par.tune_interval] * (par.thermalization // par.tune_interval)
    blocks[-1] += par.thermalization % par.tune_interval
    seeds = derive_seeds(par.seed, len(blocks))
    scales: list[float] = []
    rates: list[float] = []
    proposed: list[float] = []
    current, accepted_total = par.scale, 0
    for length, block_seed in zip(blocks, seeds):
        driver.probe(par.g2, par.g4, current, length)
        per_call = driver.sweeps_per_call(length)
        accepted = driver.run(_mvl.Metropolis(par.g2, par.g4, current, per_call, block_seed), per_call, length)
        if accepted is None:
            break
        accepted_total += accepted
        rate = driver.rate(accepted, length)
        scales.append(current)
        rates.append(rate)
        if not math.isnan(rate):
            factor = math.exp(TUNE_GAIN * (rate - par.target_acceptance))
            current *= min(max(factor, TUNE_FACTOR_RANGE[0]), TUNE_FACTOR_RANGE[1])
        proposed.append(current)
        driver.bar.set_postfix(scale=f"{current:.3g}", acceptance=f"{rate:.3f}", refresh=False)
    result.tuning_scale = np.array(scales)
    result.tuning_acceptance = np.array(rates)
    result.tuning_seed = np.array(seeds[: len(scales)], dtype=np.int64)
    tail = proposed[len(proposed) // 2 :] or [current]
    result.scale_used = float(np.exp(np.mean(np.log(tail))))
    result.thermalization_acceptance = driver.rate(accepted_total, sum(blocks[: len(scales)]))


def _measure(
    driver: _Driver,
    sampler: _mvl.Metropolis,
    per_call: int,
    par: ChainParameters,
    result: ChainResult,
    callback: Callable[[int, dict[str, float]], None] | None,
) -> None:
    """The measured part of the chain: fills the series of ``result``.

    Stops early, keeping the measurements taken, when a stop is requested.
    """
    dirac, every = driver.dirac, par.measure_every
    trace_d2, trace_d4 = _mvl.Action(1.0, 0.0), _mvl.Action(0.0, 1.0)
    planned = par.measurements
    columns = {name: np.zeros(planned) for name in ("acceptance", "action", "trace_d2", "trace_d4")}
    side = 2 ** ((par.p + par.q) // 2) * par.dim**2  # eigenvalues of D: gamma dimension x N^2
    spectra = np.zeros((planned, side)) if par.spectra else None
    done = 0
    while done < planned and not driver.stop.requested:
        accepted = driver.run(sampler, per_call, every)
        if accepted is None:
            break
        d2, d4 = trace_d2.calculate_s(dirac), trace_d4.calculate_s(dirac)
        values = {
            "sweep": float((done + 1) * every),
            "acceptance": driver.rate(accepted, every),
            "action": par.g2 * d2 + par.g4 * d4,
            "trace_d2": d2,
            "trace_d4": d4,
        }
        for name, column in columns.items():
            column[done] = values[name]
        if spectra is not None:
            spectra[done] = dirac.get_eigenvalues()[:, 0]
        done += 1
        driver.bar.set_postfix(acceptance=f"{values['acceptance']:.3f}", refresh=False)
        if callback is not None:
            callback(done - 1, values)
    result.sweep = np.arange(1, done + 1, dtype=np.int64) * every
    for name, column in columns.items():
        setattr(result, name, column[:done])
    result.spectra = None if spectra is None else spectra[:done]
