"""Parameters and result of a multicanonical run: plain data, with the
canonical answers derived from it (:mod:`mvl.multicanonical.canonical`)."""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, TypeVar

import numpy as np
import numpy.typing as npt

import _mvl

from ..analysis import Estimate
from ..fermions import SIGN_SIGMAS, SignProblemWarning
from ..results.chain import same_value
from ..tempering.reweighting import ReweightedCurve, curve_of
from .canonical import (Coexistence, Samples, TunnellingWarning, Units, block_length, chain_blocks, coexistence,
                        equal_height, moments, observable, round_trips, signed_observable)
from .condensate import condensate_distribution, condensate_moments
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
    r"""Everything that determines a multicanonical run (with the library version).

    The arguments of :func:`mvl.run_multicanonical` as the run resolved them
    (defaults filled in, the seed drawn), kept in the result and its file and
    compared field by field when a run resumes from a checkpoint.

    Parameters
    ----------
    p, q : int
        The type (p, q) of the fuzzy spectral triple.
    dim : int
        N, the size of the matrices.
    g2_range : tuple of float
        (g2_a, g2_b), g2_a < g2_b: the interval of couplings the run answers
        for.
    g4 : float
        The quartic coupling.
    sweeps : int
        Sweeps of the production under the frozen W, per walker.
    thermalization : int
        Sweeps under the frozen W before the production.
    measure_every : int
        A measurement after every ``measure_every``-th sweep of the production.
    seed : int
        The root seed of every generator of the run.
    walkers : int
        The walkers of each window.
    start : str
        "identity" or "random": the walkers' first operator.
    scale : float
        The starting proposal scale (HMC: step size) of the canonical chains at
        the interval's ends.
    bins : int
        Bins of the Wang-Landau recursion over the range of Tr D^2.
    iteration_sweeps : int
        Sweeps between two looks of the recursion at its histogram.
    max_iterations : int
        Looks after which the last W is frozen, converged or not.
    flatness : float
        The min / mean of the histogram at which ln f is halved.
    modification : float
        The first ln f.
    final_modification : float
        The exploration ends when ln f < ``final_modification``.
    range_sweeps : int
        Sweeps of each tuned canonical chain at g2_a and g2_b that choose the
        range of Tr D^2 (unless ``t2_range`` gives it) and the proposal scale.
    t2_range : tuple of float or None
        The range of Tr D^2 to flatten, if given instead of chosen.
    eigenvalue_sweeps : int
        Sweeps of eigenvalue moves after every sweep.
    sampler : str, default "metropolis"
        "metropolis" (a sweep is a sweep of single-entry proposals) or "hmc" (a
        sweep is one Hybrid Monte Carlo trajectory).
    trajectory_steps : int, default 10
        Steps of each HMC trajectory.
    windows : int, default 1
        Overlapping windows of the range, each with ``walkers`` walkers
        (:mod:`mvl.multicanonical.windows`).
    overlap : float, default 0.5
        The fraction of their bins that neighbouring windows share about.
    integrator : str, default "leapfrog"
        "leapfrog" or "omelyan" (Omelyan's second-order minimum-norm scheme,
        two gradients a step).
    random_lengths : bool, default False
        Each trajectory draws its number of steps uniformly from 1 .. 2
        ``trajectory_steps`` - 1.
    heat_kernel_t : tuple of float or None, default None
        The grid of t on which every measurement records the heat kernel
        (None: none recorded).
    heat_kernel_probes : int, default 0
        0: the heat kernel from the eigenvalues; k >= 1: from that many
        stochastic probes (:mod:`mvl.multicanonical.heat_kernel`).
    collective_moves : int, default 0
        Rounds of collective moves after every sweep of the recursion and the
        production (0 in files written before they existed).
    fermions : int, default 0
        The flavours k of the factor ``|det' D|^k`` of the walkers' weight
        (0 in files and checkpoints written before fermions existed).
    fermion_method : str, default "dense"
        How the HMC walkers' trajectories carry the determinant: "dense" (the
        force -k Re Tr(D^{-1} dD)) or "pseudofermion" (k / 2 pseudofermion
        fields); "dense" in files and checkpoints written before the walkers
        had pseudofermions.

    See Also
    --------
    mvl.run_multicanonical : The run these parameters describe, with their
        ranges and defaults.

    Notes
    -----
    The Wang-Landau recursion on ``bins`` bins starts with
    :math:`\ln f` = ``modification`` and looks at its histogram every
    ``iteration_sweeps`` sweeps, halving :math:`\ln f` when min / mean reaches
    ``flatness``, until :math:`\ln f` < ``final_modification`` (or after
    ``max_iterations`` looks); then ``thermalization`` and ``sweeps`` sweeps
    under the frozen W, measured every ``measure_every``.

    Examples
    --------
    >>> import mvl
    >>> r = mvl.run_multicanonical(
    ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
    ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
    ...     max_iterations=30, seed=11, walkers=2, progress=False)
    >>> r.parameters.walkers, r.parameters.measurements
    (2, 2000)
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
    fermions: int = 0
    fermion_method: str = "dense"

    @property
    def measurements(self) -> int:
        """The measurements of each walker that the production makes: ``sweeps // measure_every``.

        A complete run's series have this many columns.

        See Also
        --------
        MulticanonicalResult.measurements : Those the run made.

        Examples
        --------
        >>> from mvl.multicanonical import MulticanonicalParameters
        >>> par = MulticanonicalParameters(
        ...     p=2, q=0, dim=4, g2_range=(-3.2, -2.4), g4=1.0, sweeps=4000,
        ...     thermalization=200, measure_every=2, seed=11, walkers=2,
        ...     start="identity", scale=0.2, bins=24, iteration_sweeps=300,
        ...     max_iterations=30, flatness=0.5, modification=0.2,
        ...     final_modification=0.01, range_sweeps=400, t2_range=None,
        ...     eigenvalue_sweeps=0)
        >>> par.measurements
        2000
        """
        return self.sweeps // self.measure_every


# Docstring sections that several methods share, each written once: a line
# "{name}" of a docstring decorated by _sharing_sections stands for the entry.
_SHARED_SECTIONS = {
    "reweighting_parameters": """\
Parameters
----------
values : array_like
    A_n of every walker and measurement, shape (walkers, measurements).
g2 : float
    The coupling, within ``parameters.g2_range``.
blocks : int, default 20
    At most this many jackknife units (see :meth:`units`).
""",
}

_Method = TypeVar("_Method", bound=Callable[..., Any])


def _sharing_sections(method: _Method) -> _Method:
    """Replace each line ``{name}`` of the method's docstring by ``_SHARED_SECTIONS[name]``, at the line's indent."""
    lines: list[str] = []
    for line in (method.__doc__ or "").split("\n"):
        key = line.strip()
        if key.startswith("{") and key.endswith("}"):
            indent = line[:len(line) - len(line.lstrip())]
            lines.extend(indent + shared if shared else "" for shared in _SHARED_SECTIONS[key[1:-1]].splitlines())
        else:
            lines.append(line)
    method.__doc__ = "\n".join(lines)
    return method


def _empty(*shape: int) -> Array:
    return np.zeros(shape)


@dataclass(eq=False)
class MulticanonicalResult:
    r"""The walk of every walker under the frozen W, with how W was found.

    What :func:`mvl.run_multicanonical` returns and :func:`mvl.load_multicanonical`
    reads: plain data (the series of the production, the weight, the records
    of the recursion), with methods that reweight it to canonical answers at
    any g2 of the interval: curves over g2 with the maxima of the
    susceptibility, single observables, the equal-height point with the
    latent gap and the barrier, round trips, and the heat kernel of all
    measurements or of each phase.

    Parameters
    ----------
    parameters : MulticanonicalParameters
        Everything that determined the run.
    weight : WeightTable
        The frozen W; with several windows, the pieces joined into one W.
    scale_used : float
        The proposal scale of the walkers (HMC: the mean of their adapted
        steps).
    range_means : tuple of float
        <Tr D^2> of the canonical chains at g2_a and g2_b.
    iteration_histograms, iteration_weights : numpy.ndarray
        At every look of the recursion (one row each): the histogram of the
        visits since ln f was last halved, and W.
    iteration_flatness, iteration_modification : numpy.ndarray
        At every look of the recursion: the min / mean of that histogram, and
        ln f (0 while refining).
    converged : bool, default False
        Whether ln f came down to ``final_modification`` and an iteration
        under a fixed W was flat.
    trace_d2, trace_d4 : numpy.ndarray
        Tr D^2 and Tr D^4, shape (walkers, measurements).
    acceptance : numpy.ndarray
        The acceptance rate of the sweeps since the previous measurement,
        shape (walkers, measurements).
    order_parameter : numpy.ndarray or None, default None
        For odd p + q, the spectral skewness
        :math:`\langle\lambda^3\rangle / \langle\lambda^2\rangle^{3/2}`, shape
        (walkers, measurements).
    trace_modes : numpy.ndarray or None, default None
        The condensate c_k = Tr M_k / N of the n_H H-type matrices, shape
        (walkers, measurements, n_H) (n_H may be 0); None for a run that did
        not record it (files and checkpoints of format 1). Its length is
        :attr:`condensate`.
    fermion_sign : numpy.ndarray or None, default None
        The sign of (det' D)^k at every measurement, shape (walkers, measurements),
        for the types and odd k where that sign changes between
        configurations (:mod:`mvl.fermions`); None otherwise. The walkers
        sampled ``|det' D|^k``: :meth:`signed_observable` gives the averages
        of the signed weight.
    sectors : numpy.ndarray or None, default None
        With fermions on the types whose zeros of det' D separate sectors
        (p - q = 1 mod 4), the number of negative eigenvalues at every
        measurement, shape (walkers, measurements): of M for (1, 0), of D
        outside its kernel (:func:`mvl.fermions.negative_eigenvalues`) for
        the others. A walker whose sector, folded by M -> -M (D -> -D) into
        min(n, N - n) (min(n, rank D - n)), never changed is reported in
        ``warnings``. None otherwise.
    heat_kernel : numpy.ndarray or None, default None
        Shape (walkers, measurements, 3, t), when the run recorded it on the
        grid ``parameters.heat_kernel_t``:
        :math:`\mathrm{Tr}\,D^{2r} e^{-t D^2}` for r = 0, 1, 2, that is K(t),
        -K'(t) and K''(t) (``heat_kernel[:, :, 0]`` is K; see
        :meth:`reweighted_heat_kernel`).
    interrupted : bool, default False
        Ctrl-C stopped the run before its end.
    elapsed : float, default 0.0
        Seconds of wall time, over all sessions of a resumed run.
    warnings : tuple of str, default ()
        What makes the result doubtful, as printed when the run ended.
    library_version, package_version : str
        The versions of ``_mvl`` and of ``mvl`` that made the run.
    window_weights : tuple of WeightTable, default ()
        With several windows, the frozen W of each window.
    weight_error : numpy.ndarray
        With several windows, the error of the joined ``weight`` at each node.
    iteration_window : numpy.ndarray of int
        With several windows, the window of each look of the recursion (the
        iteration records are those of every window in turn).
    window : numpy.ndarray of int
        With several windows, the window each walker sampled at each
        measurement, shape (walkers, measurements).
    swap_attempts, swap_accepted : numpy.ndarray of int
        With several windows, the exchanges of the production between windows
        j and j + 1, attempted and accepted.

    See Also
    --------
    mvl.run_multicanonical : The run that makes it.
    mvl.save_multicanonical, mvl.load_multicanonical : Its HDF5 file.
    mvl.ReweightedCurve : The curves of :meth:`reweighted_curve`.

    Notes
    -----
    With several windows the series hold windows * walkers walkers: walker w
    belongs to chain w mod walkers, and a chain's walkers trade windows only
    among themselves.

    Every answer reweights the production's measurements
    (:mod:`mvl.multicanonical.canonical`): measurement n of Tr D^2 = T_n enters
    the canonical average at g2 with the factor
    :math:`w_n = e^{W(T_n) - g_2 T_n}` (with windows, W is the weight of the
    pooled samples, :mod:`mvl.multicanonical.windows`):

    .. math::

        \langle A \rangle_{g_2} = \frac{\sum_n w_n A_n}{\sum_n w_n}.

    Errors are a jackknife over :meth:`units`, each replica reweighted on its
    own, so they hold the error of the weights.

    Examples
    --------
    >>> import mvl
    >>> r = mvl.run_multicanonical(
    ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
    ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
    ...     max_iterations=30, seed=11, walkers=2, progress=False)
    >>> r.complete, r.converged, r.trace_d2.shape
    (True, True, (2, 2000))
    >>> r.round_trips()  # of each walker, across the range of W
    [16, 16]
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
    trace_modes: Array | None = None
    fermion_sign: Array | None = None
    sectors: npt.NDArray[np.int64] | None = None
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
        """The measurements of each walker: the columns of ``trace_d2``.

        Fewer than ``parameters.measurements`` when the run was interrupted.

        See Also
        --------
        MulticanonicalResult.complete : Whether all were made.

        Examples
        --------
        >>> import mvl
        >>> r = mvl.run_multicanonical(
        ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
        ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
        ...     max_iterations=30, seed=11, walkers=2, progress=False)
        >>> r.measurements
        2000
        """
        return int(self.trace_d2.shape[1]) if self.trace_d2.ndim == 2 else 0

    @property
    def complete(self) -> bool:
        """Whether the run made all its measurements: not interrupted, none missing.

        A resumed run that ended is complete; one stopped by Ctrl-C is not, and
        its checkpoint continues it.

        See Also
        --------
        MulticanonicalResult.measurements : The measurements made.

        Examples
        --------
        >>> import mvl
        >>> r = mvl.run_multicanonical(
        ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
        ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
        ...     max_iterations=30, seed=11, walkers=2, progress=False)
        >>> r.complete
        True
        """
        return not self.interrupted and self.measurements == self.parameters.measurements

    def samples(self) -> Samples:
        """The measurements with the weight they were drawn with.

        That weight is W, or with several windows the weight of their pooled
        samples (:mod:`mvl.multicanonical.windows`, solved once per run). Every
        answer that reweights comes from here.

        Returns
        -------
        Samples
            Tr D^2 and Tr D^4 of every walker and measurement, with the weight and
            with N and g4 (:mod:`mvl.multicanonical.canonical`).

        Raises
        ------
        ValueError
            When the run holds no production measurements, saying why: its
            recursion did not converge, it stopped before its production, or it
            was run with ``sweeps=0``.

        See Also
        --------
        MulticanonicalResult.units : The jackknife's units over these samples.

        Examples
        --------
        >>> import mvl
        >>> r = mvl.run_multicanonical(
        ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
        ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
        ...     max_iterations=30, seed=11, walkers=2, progress=False)
        >>> r.samples().t2.shape
        (2, 2000)
        """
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
        """The measurements per jackknife block of time.

        Four integrated autocorrelation times of Tr D^2 of the slowest walker,
        and at least ``measurements // blocks``.

        Parameters
        ----------
        blocks : int, default 20
            At most this many blocks of the series.

        Returns
        -------
        int
            The block length in measurements.

        See Also
        --------
        mvl.multicanonical.canonical.block_length : The computation.
        MulticanonicalResult.units : The units the jackknife uses.

        Examples
        --------
        >>> import mvl
        >>> r = mvl.run_multicanonical(
        ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
        ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
        ...     max_iterations=30, seed=11, walkers=2, progress=False)
        >>> r.block_length() >= r.measurements // 20
        True
        """
        return block_length(self.trace_d2, blocks)

    def units(self, blocks: int = 20) -> Units:
        """The jackknife's units: blocks of each independent chain.

        Walker w belongs to chain w mod walkers; each chain is cut into blocks of
        equal length, each holding at least ``TRIPS_PER_BLOCK`` (2) round trips of
        the chain's walkers and four tau_int of Tr D^2, with at most ``blocks``
        units in all (and at least one per chain).

        Parameters
        ----------
        blocks : int, default 20
            At most this many units.

        Returns
        -------
        Units
            The unit of every measurement (``ids``, -1 for the remainder, kept in
            every estimate), their ``count`` and the block ``length``
            (:mod:`mvl.multicanonical.canonical`).

        Raises
        ------
        ValueError
            When the run holds no production measurements (see :meth:`samples`).

        See Also
        --------
        MulticanonicalResult.round_trips : The round trips the blocks hold.

        Examples
        --------
        >>> import mvl
        >>> r = mvl.run_multicanonical(
        ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
        ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
        ...     max_iterations=30, seed=11, walkers=2, progress=False)
        >>> r.units().count  # 2 chains of 16 round trips: 8 blocks of each
        16
        """
        chains = self.parameters.walkers
        trips = np.bincount(np.arange(self.trace_d2.shape[0]) % chains, weights=self.round_trips(), minlength=chains)
        per_chain = min(int(trips.min()) // TRIPS_PER_BLOCK, max(blocks // chains, 1),
                        self.measurements // self.block_length(self.measurements or 1))  # fmt: skip
        return chain_blocks(np.arange(self.trace_d2.shape[0]) % chains, self.measurements, max(per_chain, 1))

    def curve(self, g2: npt.ArrayLike | None = None, *, blocks: int = 20) -> tuple[Array, Array, Array, Array]:
        r"""<Tr D^2>, <Tr D^4> and var(Tr D^2) reweighted over g2, with jackknife errors.

        The plain arrays behind :meth:`reweighted_curve`, with the jackknife
        replicas themselves.

        Parameters
        ----------
        g2 : array_like, optional
            The couplings; by default 201 points across ``parameters.g2_range``.
        blocks : int, default 20
            At most this many jackknife units (see :meth:`units`).

        Returns
        -------
        grid : numpy.ndarray
            The couplings, shape (points,).
        values : numpy.ndarray
            <Tr D^2>, <Tr D^4> and var(Tr D^2), shape (3, points).
        errors : numpy.ndarray
            Their jackknife errors, shape (3, points).
        jackknife : numpy.ndarray
            The leave-one-unit-out values, shape (units, 3, points).

        Raises
        ------
        ValueError
            When the run holds no production measurements (see :meth:`samples`).

        See Also
        --------
        MulticanonicalResult.reweighted_curve : The same with chi and its maxima.

        Notes
        -----
        The moments of :math:`T_2` are taken about a fixed centre c (the mean of all
        samples), :math:`\mathrm{var}\,T_2 = \langle (T_2 - c)^2 \rangle -
        \langle T_2 - c \rangle^2`, and the factors :math:`w_n` relative to their
        largest, so that neither cancels nor overflows.

        Examples
        --------
        >>> import mvl
        >>> r = mvl.run_multicanonical(
        ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
        ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
        ...     max_iterations=30, seed=11, walkers=2, progress=False)
        >>> grid, values, errors, jackknife = r.curve([-3.0, -2.6])
        >>> values.shape, jackknife.shape
        ((3, 2), (16, 3, 2))
        """
        a, b = self.parameters.g2_range
        grid = np.linspace(a, b, 201, dtype=np.float64) if g2 is None else np.atleast_1d(np.asarray(g2, dtype=np.float64))
        values, errors, jack = moments(self.samples(), grid, self.units(blocks))
        return grid, values, errors, jack

    def reweighted_curve(self, g2: npt.ArrayLike | None = None, *, g4: float | None = None, blocks: int = 20,
                         prominence: float = 0.1) -> ReweightedCurve:  # fmt: skip
        r"""<Tr D^2>, <Tr D^4> and chi over g2, with jackknife bands and the maxima of chi.

        The multicanonical counterpart of :func:`mvl.reweight`, which gives the
        same for canonical chains: chi = var(Tr D^2) / N^2 over the interval,
        whose maxima locate the pseudo-critical coupling. Where the run
        recorded the condensate of a type with H-type matrices, the curve
        also holds <m>, N^2 var(m) and the Binder cumulant of :math:`m = |c|`.

        Parameters
        ----------
        g2 : array_like, optional
            The couplings; by default 201 points across ``parameters.g2_range``.
        g4 : float, optional
            The run reweights in g2 only: ``g4``, if given, must be its own.
        blocks : int, default 20
            At most this many jackknife units (see :meth:`units`).
        prominence : float, default 0.1
            How far, relative to its height, a maximum of chi must rise above the
            lowest point between it and a higher one to count as a peak (as for
            :func:`mvl.reweight`).

        Returns
        -------
        mvl.ReweightedCurve
            The curves with their errors, the maxima of chi (``peaks``) and the
            jackknife block length; the condensate's curves, or None.

        Raises
        ------
        ValueError
            When ``g4`` is not the run's own, or the run holds no production
            measurements (see :meth:`samples`).

        See Also
        --------
        mvl.reweight : The same from canonical chains.
        MulticanonicalResult.curve : The arrays behind it.

        Notes
        -----
        .. math::

            \chi(g_2) = \frac{\langle (\mathrm{Tr}\,D^2)^2 \rangle_{g_2}
            - \langle \mathrm{Tr}\,D^2 \rangle_{g_2}^2}{N^2}.

        Examples
        --------
        >>> import mvl
        >>> r = mvl.run_multicanonical(
        ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
        ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
        ...     max_iterations=30, seed=11, walkers=2, progress=False)
        >>> curve = r.reweighted_curve()
        >>> curve.g2.size, curve.susceptibility.shape
        (201, (201,))
        """
        if g4 is not None and g4 != self.parameters.g4:
            raise ValueError(f"a multicanonical run reweights in g2 at its own g4 = {self.parameters.g4}, not {g4}")
        grid, values, errors, jack = self.curve(g2, blocks=blocks)
        n2 = float(self.parameters.dim) ** 2
        per = np.array([1.0, 1.0, n2])[:, None]  # chi = var(Tr D^2) / N^2
        values, errors, jack = values / per, errors / per, jack / per
        if self.has_condensate:
            assert self.trace_modes is not None
            more = condensate_moments(self.samples(), self.condensate, self.trace_modes.shape[2], grid,
                                      self.units(blocks))  # fmt: skip
            values, errors = np.concatenate([values, more[0]]), np.concatenate([errors, more[1]])
            jack = np.concatenate([jack, more[2]], axis=1)
        return curve_of(grid, self.parameters.g4, self.parameters.dim, values, errors, jack, prominence,
                        self.units(blocks).length)  # fmt: skip

    @property
    def has_condensate(self) -> bool:
        """True when the type has H-type matrices and the run recorded their trace modes."""
        return self.trace_modes is not None and self.trace_modes.ndim == 3 and self.trace_modes.shape[2] > 0

    @property
    def condensate(self) -> Array:
        """The length :math:`m = |c|` of every walker's condensate at every measurement.

        Raises
        ------
        ValueError
            When the type has no H-type matrices, or the run did not record them.
        """
        if not self.has_condensate:
            par = self.parameters
            why = (f"type ({par.p}, {par.q}) has no H-type matrices" if self.trace_modes is not None
                   else "the run was recorded before the condensate was measured")  # fmt: skip
            raise ValueError(f"no condensate: {why}")
        assert self.trace_modes is not None
        length: Array = np.sqrt(np.sum(self.trace_modes**2, axis=2))
        return length

    def condensate_distribution(self, g2: float | None = None, *, bins: int = 60,
                                blocks: int = 20) -> tuple[Array, Array, float]:  # fmt: skip
        """P(m) of the condensate's length at a coupling, by default the equal-height point.

        Parameters
        ----------
        g2 : float, optional
            The coupling; by default the equal-height point of P(Tr D^2)
            (:meth:`coexistence`), or the middle of the interval where
            P(Tr D^2) has no two peaks.
        bins : int
            Bins of m between 0 and its largest recorded value.
        blocks : int
            At most this many jackknife units, for the equal-height point.

        Returns
        -------
        edges : ndarray
            The ``bins + 1`` edges of the bins of m.
        density : ndarray
            P(m) in each bin, normalised to unit area.
        g2 : float
            The coupling it was reweighted to.

        Raises
        ------
        ValueError
            When the run has no condensate (see :attr:`condensate`) or no
            production measurements.
        """
        m = self.condensate
        if g2 is None:
            found = self.coexistence(blocks=blocks)
            g2 = found.g2.mean if found is not None else 0.5 * sum(self.parameters.g2_range)
        edges = np.linspace(0.0, float(m.max()) * (1 + 1e-9) or 1.0, bins + 1, dtype=np.float64)
        return edges, condensate_distribution(self.samples(), m, float(g2), edges), float(g2)

    @_sharing_sections
    def observable(self, values: npt.ArrayLike, g2: float, *, blocks: int = 20) -> Estimate:
        r"""<A>_g2 of a per-measurement observable, reweighted, with its jackknife error.

        Any quantity recorded with the series (or computed from them) reweights to
        the canonical ensemble at ``g2``.

        {reweighting_parameters}

        Returns
        -------
        mvl.Estimate
            The mean and its jackknife error (``window`` the block length,
            ``samples`` all measurements).

        Raises
        ------
        ValueError
            When the run holds no production measurements (see :meth:`samples`).

        See Also
        --------
        MulticanonicalResult.reweighted_curve : The moments of Tr D^2 over g2.

        Notes
        -----
        :math:`\langle A \rangle_{g_2} = \sum_n w_n A_n / \sum_n w_n` with
        :math:`w_n = e^{W(T_n) - g_2 T_n}`.

        Examples
        --------
        The Schwinger-Dyson identity
        :math:`\langle 2 g_2 \mathrm{Tr}\,D^2 + 4 g_4 \mathrm{Tr}\,D^4 \rangle = n N^2 - n_L`
        (32 - 2 = 30 at type (2, 0), N = 4) holds at every g2:

        >>> import mvl
        >>> r = mvl.run_multicanonical(
        ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
        ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
        ...     max_iterations=30, seed=11, walkers=2, progress=False)
        >>> identity = r.observable(2 * -2.8 * r.trace_d2 + 4 * r.trace_d4, -2.8)
        >>> abs(identity.mean - 30) < 4 * identity.error
        True
        """
        return observable(self.samples(), np.asarray(values, dtype=np.float64), g2, self.units(blocks))

    @_sharing_sections
    def signed_observable(self, values: npt.ArrayLike, g2: float, *, blocks: int = 20) -> Estimate:
        r"""<A sgn>_g2 / <sgn>_g2: the average under exp(-S) (det' D)^k of a run that sampled ``|det' D|^k``.

        Where the sign of det' D changes between configurations and k is odd
        (types (1, 0) and (2, 1), :mod:`mvl.fermions`) the walkers sample the
        modulus and record the sign (``fermion_sign``); :meth:`observable`
        then gives the sign-quenched average, and this method the average of
        the signed weight beside it.

        {reweighting_parameters}

        Returns
        -------
        mvl.Estimate
            The ratio and its jackknife error, which holds that of <sgn>
            (NaN where <sgn>_g2 = 0).

        Raises
        ------
        ValueError
            When the run recorded no sign (k even, or a type whose sign of
            det' D is fixed: there :meth:`observable` is already the average),
            or holds no production measurements.

        Warns
        -----
        mvl.fermions.SignProblemWarning
            When <sgn>_g2 is not clearly away from zero (within
            :data:`mvl.fermions.SIGN_SIGMAS` errors of it).

        See Also
        --------
        MulticanonicalResult.observable : The sign-quenched average.
        mvl.ChainResult.signed_estimate : The same for a canonical chain.

        Notes
        -----
        With :math:`w_n = e^{W(T_n) - g_2 T_n}` and :math:`s_n` the recorded sign,
        :math:`\sum_n w_n s_n A_n / \sum_n w_n s_n`; the jackknife leaves out
        one unit from both sums at once.

        Examples
        --------
        Type (1, 0) with one flavour, where the sign is that of det M: in the
        broken phase, near g2 = -3.5, M rarely has negative eigenvalues and
        the two averages are close (the range chains stay in one sector of
        the number of negative eigenvalues, and say so):

        >>> import warnings, mvl
        >>> with warnings.catch_warnings():
        ...     warnings.simplefilter("ignore")
        ...     r = mvl.run_multicanonical(
        ...         1, 0, 4, (-3.5, -2.5), 1.0, sweeps=2000, thermalization=100,
        ...         range_sweeps=200, bins=8, iteration_sweeps=100, seed=3,
        ...         walkers=2, fermions=1, progress=False)
        >>> r.fermion_sign.shape
        (2, 2000)
        >>> signed = r.signed_observable(r.trace_d2, -3.4)
        >>> abs(signed.mean - r.observable(r.trace_d2, -3.4).mean) < 0.5
        True
        """
        if self.fermion_sign is None:
            par = self.parameters
            raise ValueError(f"type ({par.p}, {par.q}) with {par.fermions} flavours records no sign of det' D: "
                             "observable() is already the average of the fermionic weight")  # fmt: skip
        signed, average = signed_observable(self.samples(), np.asarray(values, dtype=np.float64), self.fermion_sign,
                                            g2, self.units(blocks))  # fmt: skip
        if not (math.isfinite(average.error) and abs(average.mean) > SIGN_SIGMAS * average.error):
            warnings.warn(f"at g2 = {g2:.6g} the sign of det' D is not clearly away from zero (<sgn> = "
                          f"{average.mean:.3g} +- {average.error:.2g}): the signed average is a ratio of small "
                          "numbers", SignProblemWarning, stacklevel=2)  # fmt: skip
        return signed

    def reweighted_heat_kernel(self, g2: float, *, blocks: int = 20) -> ReweightedHeatKernel:
        r"""<K(t)>_g2, d_s(t) and v_s(t) at the coupling ``g2`` from the recorded heat kernel.

        The spectral dimension and variance of the canonical ensemble at any g2
        of the interval, from the sums that every measurement recorded on the
        grid ``parameters.heat_kernel_t`` (pass ``heat_kernel_t`` to
        :func:`mvl.run_multicanonical`).

        Parameters
        ----------
        g2 : float
            The coupling to reweight to (within ``parameters.g2_range``, where
            the walkers sampled).
        blocks : int, default 20
            At most this many jackknife units (see :meth:`units`).

        Returns
        -------
        ReweightedHeatKernel
            Values on the grid ``parameters.heat_kernel_t`` with jackknife
            errors, each leave-one-unit-out replica reweighted on its own.

        Raises
        ------
        ValueError
            When the run recorded no heat kernel (``heat_kernel_t`` not given), or
            holds no production measurements.

        Warns
        -----
        mvl.TunnellingWarning
            When the errors rest on fewer than 4 units, or some value or error is
            not finite.

        See Also
        --------
        MulticanonicalResult.heat_kernel_by_phase : The same within each phase.
        mvl.spectral_dimension : The d_s(t) of canonical spectra.

        Notes
        -----
        With :math:`S_r(t) = \mathrm{Tr}\,D^{2r} e^{-t D^2}` reweighted like any
        other observable,

        .. math::

            d_s(t) = 2t \frac{\langle S_1 \rangle}{\langle S_0 \rangle}, \qquad
            v_s(t) = 2t^2 \left(\frac{\langle S_2 \rangle}{\langle S_0 \rangle}
            - \frac{\langle S_1 \rangle^2}{\langle S_0 \rangle^2}\right):

        ratios of the canonical means, as for a canonical ensemble, not averages of
        ratios (:mod:`mvl.multicanonical.heat_kernel`).

        Examples
        --------
        >>> import mvl
        >>> r = mvl.run_multicanonical(
        ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
        ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
        ...     max_iterations=30, seed=11, walkers=2, progress=False,
        ...     heat_kernel_t=[0.1, 0.3, 1.0])
        >>> found = r.reweighted_heat_kernel(-2.8)
        >>> found.phase, found.spectral_dimension.value.shape
        ('all', (3,))
        """
        sums, t = self._heat_kernel_record()
        return reweight_heat_kernel(self.samples(), sums, t, float(g2), self.units(blocks))

    def heat_kernel_by_phase(self, g2: float | None = None, *, blocks: int = 20) -> PhaseHeatKernels:
        r"""The heat kernel of each phase of the transition, each normalised within its phase.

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
        blocks : int, default 20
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
        mvl.TunnellingWarning
            As :meth:`reweighted_heat_kernel`, for each phase, and as
            :meth:`coexistence` when the valley holds no sample.

        See Also
        --------
        MulticanonicalResult.reweighted_heat_kernel : All measurements at once.
        MulticanonicalResult.coexistence : The equal-height point and the valley.

        Notes
        -----
        The average of a phase at g2 is the canonical one restricted to the
        phase and normalised within it,

        .. math::

            \langle A \rangle_\text{phase} = \frac{\sum_{n \in \text{phase}} w_n A_n}
            {\sum_{n \in \text{phase}} w_n},

        and the phase's ``probability`` is
        :math:`\sum_{n \in \text{phase}} w_n / \sum_n w_n`.

        Examples
        --------
        Type (2, 0) at N = 4 shows one peak of P(Tr D^2): no phases to split
        (two appear at N = 32, :doc:`/validation/multicanonical`, section 5.9).

        >>> import mvl
        >>> r = mvl.run_multicanonical(
        ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
        ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
        ...     max_iterations=30, seed=11, walkers=2, progress=False,
        ...     heat_kernel_t=[0.1, 0.3, 1.0])
        >>> r.heat_kernel_by_phase()
        Traceback (most recent call last):
            ...
        ValueError: P(Tr D^2) has no two peaks anywhere in g2 = (-3.2, -2.4): there are no two phases to split (a crossover, or a transition too weak at this size)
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
        """The bins of the recursion over the range of Tr D^2.

        The nodes of W are their centres; :meth:`coexistence` finds the peaks of
        P(Tr D^2) on these bins.

        Returns
        -------
        numpy.ndarray
            ``bins + 1`` equally spaced edges, from half a bin below the first
            node of W to half a bin above the last.

        See Also
        --------
        MulticanonicalResult.coexistence : The peaks of P(Tr D^2) on these bins.

        Examples
        --------
        >>> import mvl
        >>> r = mvl.run_multicanonical(
        ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
        ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
        ...     max_iterations=30, seed=11, walkers=2, progress=False)
        >>> r.histogram_edges().size
        25
        """
        width = (self.weight.t_last - self.weight.t_first) / (self.weight.values.size - 1)
        return np.linspace(self.weight.t_first - width / 2, self.weight.t_last + width / 2, self.weight.values.size + 1,
                           dtype=np.float64)  # fmt: skip

    def coexistence(self, *, blocks: int = 20) -> Coexistence | None:
        r"""The equal-height point of P(Tr D^2) in the interval, with the latent gap and the barrier.

        At a first-order transition P(Tr D^2) has two peaks, one of each phase;
        at the equal-height point g2 they are equally high. The latent gap is
        the distance between the peaks in Tr D^2, the barrier Delta F the depth
        of the valley between them, which grows with N at a first-order
        transition.

        Parameters
        ----------
        blocks : int, default 20
            At most this many jackknife units (see :meth:`units`).

        Returns
        -------
        Coexistence or None
            ``g2``, ``latent_gap`` and ``barrier``, each an :class:`mvl.Estimate`
            with its jackknife error, and ``peaks``, P at that g2 from all
            measurements (:mod:`mvl.multicanonical.canonical`); None when P(Tr
            D^2) has no two peaks in the interval (a crossover or a continuous
            transition at this size).

        Raises
        ------
        ValueError
            When the run holds no production measurements (see :meth:`samples`).

        Warns
        -----
        mvl.TunnellingWarning
            When a bin between the peaks holds no sample, in all measurements or
            without one of the jackknife's units: the barrier, or its error, is
            then infinite. Also when some jackknife replicas find no two peaks:
            the errors then come from the others and may be too small.

        See Also
        --------
        MulticanonicalResult.heat_kernel_by_phase : The phases split at the valley.
        MulticanonicalResult.reweighted_curve : The curve of chi and its maxima.

        Notes
        -----
        Two local maxima of P (smoothed with weights (1, 2, 1)/4) count as
        phases when the valley between them is lower than the smaller by a
        factor of at least 1.1. The equal-height point is the root of
        :math:`\ln P(T_\text{high}) - \ln P(T_\text{low})`, which falls as g2
        grows, found by a scan of the interval and bisection; the barrier is

        .. math::

            \Delta F = \ln \frac{P_{g_2}(T_\text{peak})}{P_{g_2}(T_\text{valley})}.

        Examples
        --------
        Type (2, 0) at N = 4 is a crossover, with one peak:

        >>> import mvl
        >>> r = mvl.run_multicanonical(
        ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
        ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
        ...     max_iterations=30, seed=11, walkers=2, progress=False)
        >>> r.coexistence() is None
        True
        """
        found = coexistence(self.samples(), self.parameters.g2_range, self.histogram_edges(), self.units(blocks))
        if found is not None and not (math.isfinite(found.barrier.mean) and math.isfinite(found.barrier.error)):
            warnings.warn(f"P(Tr D^2) at the equal-height point g2 = {found.g2.mean:.6g} has an empty valley between "
                          f"its peaks (Delta F = {found.barrier.mean:.3g}, error {found.barrier.error:.3g}): the walkers "
                          "did not measure the barrier; run longer", TunnellingWarning, stacklevel=2)  # fmt: skip
        return found

    def tunnelling_thresholds(self) -> tuple[float, float]:
        """The two values of Tr D^2 between which a walk counts as a round trip.

        A walker that passes from below the first to above the second and back
        has crossed between the phases once in each direction.

        Returns
        -------
        tuple of float
            Tr D^2 of the two peaks of P at the equal-height point; without two
            peaks, the points a tenth of the range of W inside its ends.

        Raises
        ------
        ValueError
            When the run holds no production measurements (see :meth:`samples`).

        See Also
        --------
        MulticanonicalResult.round_trips : The round trips between them.

        Examples
        --------
        >>> import mvl
        >>> r = mvl.run_multicanonical(
        ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
        ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
        ...     max_iterations=30, seed=11, walkers=2, progress=False)
        >>> low, high = r.tunnelling_thresholds()
        >>> r.weight.t_first < low < high < r.weight.t_last
        True
        """
        found = equal_height(self.samples(), self.parameters.g2_range, self.histogram_edges(), None)
        if found is not None:
            return found[1].low, found[1].high
        low, high = self.weight.t_first, self.weight.t_last
        return low + 0.1 * (high - low), high - 0.1 * (high - low)

    def round_trips(self, thresholds: tuple[float, float] | None = None) -> list[int]:
        """Round trips of each walker between the thresholds (by default the two peaks).

        The measure of how well a run tunnels: every reweighted answer rests on
        how often the walkers crossed between the phases. Fewer than 10 per
        walker make the run warn.

        Parameters
        ----------
        thresholds : tuple of float, optional
            (low, high) in Tr D^2; by default :meth:`tunnelling_thresholds`.

        Returns
        -------
        list of int
            For each walker, its walks from Tr D^2 <= low to Tr D^2 >= high and
            back (or the reverse): half the number of its passages between the
            two.

        Raises
        ------
        ValueError
            When the run holds no production measurements (see :meth:`samples`).

        See Also
        --------
        MulticanonicalResult.units : Jackknife blocks that hold round trips.

        Examples
        --------
        >>> import mvl
        >>> r = mvl.run_multicanonical(
        ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
        ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
        ...     max_iterations=30, seed=11, walkers=2, progress=False)
        >>> r.round_trips()
        [16, 16]
        """
        low, high = self.tunnelling_thresholds() if thresholds is None else thresholds
        return [round_trips(row, low, high) for row in self.trace_d2]

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, MulticanonicalResult):
            return NotImplemented
        theirs = vars(other)
        return all(same_value(value, theirs[name]) for name, value in vars(self).items() if not name.startswith("_"))
