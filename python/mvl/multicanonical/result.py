"""Parameters and result of a multicanonical run: plain data, with the
canonical answers derived from it (:mod:`mvl.multicanonical.canonical`)."""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

import _mvl

from ..analysis import Estimate
from ..results.chain import same_value
from ..tempering.reweighting import ReweightedCurve, locate_peaks
from .canonical import (Coexistence, Samples, TunnellingWarning, Units, block_length, chain_blocks, coexistence,
                        equal_height, moments, observable, round_trips)
from .heat_kernel import PhaseHeatKernels, ReweightedHeatKernel, split_by_phase
from .heat_kernel import reweight as reweight_heat_kernel
from .weight import WeightTable
from .windows import Mixture

__all__ = ["MulticanonicalParameters", "MulticanonicalResult"]

Array = npt.NDArray[np.float64]

# Round trips of a chain that each block of the jackknife holds at least.
TRIPS_PER_BLOCK = 2


@dataclass(frozen=True)
class MulticanonicalParameters:
    """Everything that determines a multicanonical run (with the library version).

    ``g2_range`` = (g2_a, g2_b), g2_a < g2_b: the interval of couplings the
    run answers for. ``range_sweeps``: sweeps of each tuned canonical chain
    at g2_a and g2_b that choose the range of Tr D^2 (unless ``t2_range``
    gives it) and the proposal scale. The Wang-Landau recursion on ``bins``
    bins starts with ln f = ``modification`` and looks at its histogram
    every ``iteration_sweeps`` sweeps, halving ln f when min / mean reaches
    ``flatness``, until ln f < ``final_modification`` (or after
    ``max_iterations`` looks); then ``thermalization`` and ``sweeps`` sweeps
    under the frozen W, measured every ``measure_every``. ``sampler``:
    "metropolis" (a sweep is a sweep of single-entry proposals) or "hmc" (a
    sweep is one Hybrid Monte Carlo trajectory of ``trajectory_steps`` steps of
    ``integrator``, "leapfrog" or "omelyan" (Omelyan's second-order
    minimum-norm scheme, two gradients a step); with ``random_lengths`` each
    trajectory draws its number of steps uniformly from 1 .. 2
    ``trajectory_steps`` - 1). ``windows``: overlapping windows of the range, each with
    ``walkers`` walkers, neighbours sharing about ``overlap`` of their bins
    (:mod:`mvl.multicanonical.windows`). ``heat_kernel_t``: the grid of t on
    which every measurement records the heat kernel (None: none recorded),
    from the eigenvalues (``heat_kernel_probes`` = 0) or from that many
    stochastic probes (:mod:`mvl.multicanonical.heat_kernel`).
    ``collective_moves``: rounds of collective moves after every sweep of
    the recursion and the production (0 in files written before they
    existed).
    """

    p: int
    q: int
    dim: int
    g2_range: tuple[float, float]
    g4: float
    sweeps: int
    thermalization: int
    measure_every: int
    seed: int
    walkers: int
    start: str
    scale: float
    bins: int
    iteration_sweeps: int
    max_iterations: int
    flatness: float
    modification: float
    final_modification: float
    range_sweeps: int
    t2_range: tuple[float, float] | None
    eigenvalue_sweeps: int
    sampler: str = "metropolis"
    trajectory_steps: int = 10
    windows: int = 1
    overlap: float = 0.5
    integrator: str = "leapfrog"
    random_lengths: bool = False
    heat_kernel_t: tuple[float, ...] | None = None
    heat_kernel_probes: int = 0
    collective_moves: int = 0

    @property
    def measurements(self) -> int:
        return self.sweeps // self.measure_every


def _empty(*shape: int) -> Array:
    return np.zeros(shape)


@dataclass(eq=False)
class MulticanonicalResult:
    """The walk of every walker under the frozen W, with how W was found.

    Series, shape (walkers, measurements): ``trace_d2``, ``trace_d4``,
    ``acceptance`` (of the sweeps since the previous measurement) and, for
    odd p + q, ``order_parameter`` (the spectral skewness
    <lambda^3>/<lambda^2>^(3/2)). ``heat_kernel``, shape (walkers,
    measurements, 3, t), when the run recorded it on the grid
    ``parameters.heat_kernel_t``: Tr D^{2r} e^{-t D^2} for r = 0, 1, 2, that
    is K(t), -K'(t) and K''(t) (``heat_kernel[:, :, 0]`` is K; see
    :meth:`reweighted_heat_kernel`). ``weight``: the frozen W.
    ``iteration_flatness``, ``iteration_histograms``, ``iteration_weights``,
    ``iteration_modification``: at every look of the recursion, the
    histogram of the visits since ln f was last halved, its min / mean, W
    and ln f. ``converged``: ln f came down to ``final_modification``. ``range_means``: <Tr D^2> of the
    canonical chains at g2_a and g2_b. ``warnings``: what makes the result
    doubtful, as printed when the run ended.

    With several windows the series hold windows * walkers walkers (walker w
    of chain w mod walkers); ``window`` (same shape) is the window each
    walker sampled at each measurement, ``window_weights`` the frozen W of
    each window, ``weight`` the pieces joined into one W with its error
    ``weight_error`` at each node, ``swap_attempts`` / ``swap_accepted`` the
    exchanges of the production between windows j and j + 1, and the
    iteration records are those of every window in turn (``iteration_window``
    says whose).
    """

    parameters: MulticanonicalParameters
    weight: WeightTable
    scale_used: float
    range_means: tuple[float, float]
    iteration_flatness: Array = field(default_factory=lambda: _empty(0))
    iteration_histograms: Array = field(default_factory=lambda: _empty(0, 0))
    iteration_weights: Array = field(default_factory=lambda: _empty(0, 0))
    iteration_modification: Array = field(default_factory=lambda: _empty(0))
    converged: bool = False
    trace_d2: Array = field(default_factory=lambda: _empty(0, 0))
    trace_d4: Array = field(default_factory=lambda: _empty(0, 0))
    acceptance: Array = field(default_factory=lambda: _empty(0, 0))
    order_parameter: Array | None = None
    heat_kernel: Array | None = None
    interrupted: bool = False
    elapsed: float = 0.0
    warnings: tuple[str, ...] = ()
    library_version: str = _mvl.__version__
    package_version: str = ""
    window_weights: tuple[WeightTable, ...] = ()
    weight_error: Array = field(default_factory=lambda: _empty(0))
    iteration_window: npt.NDArray[np.int64] = field(default_factory=lambda: np.zeros(0, dtype=np.int64))
    window: npt.NDArray[np.int64] = field(default_factory=lambda: np.zeros((0, 0), dtype=np.int64))
    swap_attempts: npt.NDArray[np.int64] = field(default_factory=lambda: np.zeros(0, dtype=np.int64))
    swap_accepted: npt.NDArray[np.int64] = field(default_factory=lambda: np.zeros(0, dtype=np.int64))

    @property
    def measurements(self) -> int:
        return int(self.trace_d2.shape[1]) if self.trace_d2.ndim == 2 else 0

    @property
    def complete(self) -> bool:
        return not self.interrupted and self.measurements == self.parameters.measurements

    def samples(self) -> Samples:
        """The measurements with the weight they were drawn with: W, or with
        several windows the weight of their pooled samples (:class:`.windows.Mixture`).
        Every answer that reweights comes from here: a run without production
        measurements has none to give, and says why."""
        if self.trace_d2.size == 0:
            why = ("its recursion did not converge (see its warnings)" if not self.converged
                   else "it stopped before its production" if self.interrupted else "it was run with sweeps=0")
            raise ValueError(f"the run holds no production measurements: {why}; there is nothing to reweight")
        if not self.window_weights:
            return Samples(self.trace_d2, self.trace_d4, self.weight, self.parameters.dim, self.parameters.g4)
        cached = self.__dict__.get("_samples")  # solving for the mixture takes a while: once per run
        if cached is None or cached.t2 is not self.trace_d2 or cached.pieces != self.window_weights:
            cached = Samples(self.trace_d2, self.trace_d4, self._mixture(self.trace_d2), self.parameters.dim,
                             self.parameters.g4, self.window_weights)  # fmt: skip
            self.__dict__["_samples"] = cached
        return cached

    def _mixture(self, t2: Array) -> Mixture:
        counts = np.full(len(self.window_weights), t2.size / len(self.window_weights))
        return Mixture(list(self.window_weights), counts, t2)

    def block_length(self, blocks: int = 20) -> int:
        """Measurements per jackknife block (see :func:`mvl.multicanonical.canonical.block_length`)."""
        return block_length(self.trace_d2, blocks)

    def units(self, blocks: int = 20) -> Units:
        """The jackknife's units: blocks of each independent chain (walker w
        belongs to chain w mod walkers), each block holding at least
        TRIPS_PER_BLOCK round trips of the chain's walkers and four tau_int of
        Tr D^2, and at most ``blocks`` units in all."""
        chains = self.parameters.walkers
        trips = np.bincount(np.arange(self.trace_d2.shape[0]) % chains, weights=self.round_trips(), minlength=chains)
        per_chain = min(int(trips.min()) // TRIPS_PER_BLOCK, max(blocks // chains, 1),
                        self.measurements // self.block_length(self.measurements or 1))  # fmt: skip
        return chain_blocks(np.arange(self.trace_d2.shape[0]) % chains, self.measurements, max(per_chain, 1))

    def curve(self, g2: npt.ArrayLike | None = None, *, blocks: int = 20) -> tuple[Array, Array, Array, Array]:
        """(grid, values (3, grid), errors (3, grid), jackknife samples): <Tr D^2>, <Tr D^4>, var(Tr D^2)."""
        a, b = self.parameters.g2_range
        grid = np.linspace(a, b, 201, dtype=np.float64) if g2 is None else np.atleast_1d(np.asarray(g2, dtype=np.float64))
        values, errors, jack = moments(self.samples(), grid, self.units(blocks))
        return grid, values, errors, jack

    def reweighted_curve(self, g2: npt.ArrayLike | None = None, *, g4: float | None = None, blocks: int = 20,
                         prominence: float = 0.1) -> ReweightedCurve:  # fmt: skip
        """<Tr D^2>, <Tr D^4> and chi = var(Tr D^2)/N^2 over g2 (by default 201
        points across the interval), with jackknife bands and the maxima of
        chi, as :func:`mvl.reweight` gives them for chains. The run reweights
        in g2 only: ``g4``, if given, must be its own."""
        if g4 is not None and g4 != self.parameters.g4:
            raise ValueError(f"a multicanonical run reweights in g2 at its own g4 = {self.parameters.g4}, not {g4}")
        grid, values, errors, jack = self.curve(g2, blocks=blocks)
        n2 = float(self.parameters.dim) ** 2
        chi, chi_error = values[2] / n2, errors[2] / n2
        block = self.units(blocks).length
        peaks = locate_peaks(grid, chi, jack[:, 2] / n2, prominence, block)
        return ReweightedCurve(grid, self.parameters.g4, self.parameters.dim, values[0], errors[0], values[1], errors[1],
                               chi, chi_error, peaks, block)  # fmt: skip

    def observable(self, values: npt.ArrayLike, g2: float, *, blocks: int = 20) -> Estimate:
        """<A>_g2 of a per-measurement observable of shape (walkers, measurements)."""
        return observable(self.samples(), np.asarray(values, dtype=np.float64), g2, self.units(blocks))

    def reweighted_heat_kernel(self, g2: float, *, blocks: int = 20) -> ReweightedHeatKernel:
        """<K(t)>_g2, d_s(t) and v_s(t) at the coupling ``g2`` from the recorded heat kernel.

        Parameters
        ----------
        g2 : float
            The coupling to reweight to (within ``parameters.g2_range``, where
            the walkers sampled).
        blocks : int
            At most this many jackknife units (see :meth:`units`).

        Returns
        -------
        ReweightedHeatKernel
            Values on the grid ``parameters.heat_kernel_t`` with jackknife
            errors, each leave-one-unit-out replica reweighted on its own.

        Raises
        ------
        ValueError
            When the run recorded no heat kernel (``heat_kernel_t`` not given).

        Warns
        -----
        TunnellingWarning
            When the errors rest on fewer than 4 units, or some value or error is
            not finite.
        """
        sums, t = self._heat_kernel_record()
        return reweight_heat_kernel(self.samples(), sums, t, float(g2), self.units(blocks))

    def heat_kernel_by_phase(self, g2: float | None = None, *, blocks: int = 20) -> PhaseHeatKernels:
        """The heat kernel of each phase of the transition, each normalised within its phase.

        The measurements are split at the valley of P(Tr D^2) between its two
        peaks at the equal-height point (:meth:`coexistence`): above it the
        ordered phase (large Tr D^2, the eigenvalues off the origin, at the
        stronger coupling), at or below it the disordered, symmetric phase.
        Each phase is reweighted to ``g2`` on its own measurements (the
        canonical ensemble conditioned to its side of the valley). The split
        is clean where the valley is deep (a barrier Delta F of several
        units, ``coexistence.barrier``); over a shallow valley the two peaks
        overlap, and the configurations near it count in whichever phase
        their Tr D^2 falls.

        Parameters
        ----------
        g2 : float, optional
            The coupling to reweight to; by default the equal-height point.
        blocks : int
            At most this many jackknife units (see :meth:`units`).

        Returns
        -------
        PhaseHeatKernels
            The valley, the coexistence it comes from, and a
            :class:`ReweightedHeatKernel` for each phase, whose ``probability``
            is the canonical weight of the phase at ``g2``.

        Raises
        ------
        ValueError
            When the run recorded no heat kernel, or when P(Tr D^2) has no two
            peaks anywhere in the interval (no first-order transition seen at
            this size): then there are no two phases to split.

        Warns
        -----
        TunnellingWarning
            As :meth:`reweighted_heat_kernel`, for each phase, and as
            :meth:`coexistence` when the valley holds no sample.
        """
        sums, t = self._heat_kernel_record()
        found = self.coexistence(blocks=blocks)
        if found is None:
            raise ValueError(f"P(Tr D^2) has no two peaks anywhere in g2 = {self.parameters.g2_range}: there are no "
                             "two phases to split (a crossover, or a transition too weak at this size)")  # fmt: skip
        at = found.g2.mean if g2 is None else float(g2)
        return split_by_phase(self.samples(), sums, t, at, self.units(blocks), found)

    def _heat_kernel_record(self) -> tuple[Array, Array]:
        if self.heat_kernel is None or self.parameters.heat_kernel_t is None:
            raise ValueError("this run recorded no heat kernel: pass heat_kernel_t to run_multicanonical")
        return self.heat_kernel, np.asarray(self.parameters.heat_kernel_t, dtype=np.float64)

    def histogram_edges(self) -> Array:
        """The bins of the recursion over the range of Tr D^2."""
        width = (self.weight.t_last - self.weight.t_first) / (self.weight.values.size - 1)
        return np.linspace(self.weight.t_first - width / 2, self.weight.t_last + width / 2, self.weight.values.size + 1,
                           dtype=np.float64)  # fmt: skip

    def coexistence(self, *, blocks: int = 20) -> Coexistence | None:
        """The equal-height point of P(Tr D^2) in the interval, with the latent gap and the barrier.

        Warns (:class:`~mvl.TunnellingWarning`) when a bin between the peaks
        holds no sample, in all measurements or without one of the
        jackknife's units: the barrier, or its error, is then infinite."""
        found = coexistence(self.samples(), self.parameters.g2_range, self.histogram_edges(), self.units(blocks))
        if found is not None and not (math.isfinite(found.barrier.mean) and math.isfinite(found.barrier.error)):
            warnings.warn(f"P(Tr D^2) at the equal-height point g2 = {found.g2.mean:.6g} has an empty valley between "
                          f"its peaks (Delta F = {found.barrier.mean:.3g}, error {found.barrier.error:.3g}): the walkers "
                          "did not measure the barrier; run longer", TunnellingWarning, stacklevel=2)  # fmt: skip
        return found

    def tunnelling_thresholds(self) -> tuple[float, float]:
        """Tr D^2 of the two peaks of P at the equal-height point; without two
        peaks, the points a tenth of the range inside its ends."""
        found = equal_height(self.samples(), self.parameters.g2_range, self.histogram_edges(), None)
        if found is not None:
            return found[1].low, found[1].high
        low, high = self.weight.t_first, self.weight.t_last
        return low + 0.1 * (high - low), high - 0.1 * (high - low)

    def round_trips(self, thresholds: tuple[float, float] | None = None) -> list[int]:
        """Round trips of each walker between the thresholds (by default the two peaks)."""
        low, high = self.tunnelling_thresholds() if thresholds is None else thresholds
        return [round_trips(row, low, high) for row in self.trace_d2]

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, MulticanonicalResult):
            return NotImplemented
        theirs = vars(other)
        return all(same_value(value, theirs[name]) for name, value in vars(self).items() if not name.startswith("_"))
