"""Multi-histogram reweighting: observables as continuous functions of g2.

Chains k = 1 .. K sampled exp(-u_k) with u_k(x) = g2_k T2(x) + g4_k T4(x),
T2 = Tr D^2 and T4 = Tr D^4, N_k measurements each. Pooling all of them,
the multistate Bennett acceptance ratio (MBAR, Shirts and Chodera 2008; the
unbinned limit of WHAM, Ferrenberg and Swendsen 1989) gives the free
energies f_k as the solution of

    f_k = -log sum_n exp(-u_k(x_n)) / sum_j N_j exp(f_j - u_j(x_n)),

and then the average of any A at any couplings (g2, g4) as

    <A> = sum_n w_n A(x_n) / sum_n w_n,  w_n = exp(-u(x_n)) / sum_j N_j exp(f_j - u_j(x_n)).

All sums are taken in log space. From <T2>, <T4> and <T2^2> follow the
curves of Tr D^2, Tr D^4 and chi = var(Tr D^2)/N^2, and the maxima of chi:
the pseudo-critical couplings.

Errors: a jackknife over blocks of measurements. The same stretch of
measurement indices is removed from every chain at once, so correlations
between the rungs of a tempering run are respected; blocks are at least
four times the largest tau_int of Tr D^2 among the chains (and there are
``blocks`` of them), so that they are nearly independent.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from ..analysis import Estimate, binder_ratio, gamma_method
from ..results import ChainResult
from ..results.display import estimate_cells, html_table

__all__ = ["Peak", "ReweightedCurve", "curve_of", "locate_peaks", "mbar_free_energies", "reweight"]

Array = npt.NDArray[np.float64]


def _logsumexp(values: Array, axis: int) -> Array:
    top = np.max(values, axis=axis, keepdims=True)
    top = np.where(np.isfinite(top), top, 0.0)
    total: Array = np.squeeze(top, axis=axis) + np.log(np.sum(np.exp(values - top), axis=axis))
    return total


def mbar_free_energies(
    reduced: Array, counts: npt.NDArray[np.int64], *, tolerance: float = 1e-10, max_iterations: int = 200,
    start: Array | None = None,
) -> Array:  # fmt: skip
    """Free energies f_k (f_0 = 0) from reduced energies ``reduced[k, n]`` = u_k(x_n)
    of every pooled measurement n under every state k, with ``counts[k]``
    measurements drawn from state k (the measurements of state 0 first, then
    those of state 1, and so on).

    The MBAR equations are the stationarity conditions of the convex function

        F(f) = sum_n log sum_j N_j exp(f_j - u_j(x_n)) - sum_k N_k f_k,

    whose gradient is sum_n W_nk - N_k and Hessian diag(sum_n W_nk) - W^T W,
    with W_nk = N_k exp(f_k - u_k(x_n)) / sum_j N_j exp(f_j - u_j(x_n)).
    Newton's method with step halving on F converges in a few tens of steps
    even where neighbouring states overlap little; it stops when the
    largest gradient component falls below ``tolerance`` times the sample
    count, or when the steps no longer move any f_k by 1e-12 (with many
    samples the rounding of F can hide a gradient above the tolerance).
    """
    counts_f = counts.astype(np.float64)
    log_counts = np.log(counts_f)
    f = _integrated_start(reduced, counts) if start is None else start - start[0]

    def objective(trial: Array) -> tuple[float, Array]:
        exponent = log_counts[:, None] + trial[:, None] - reduced
        log_denominator = _logsumexp(exponent, axis=0)
        value = float(np.sum(log_denominator) - counts_f @ trial)
        return value, np.exp(exponent - log_denominator[None, :])

    value, weights = objective(f)
    for _ in range(max_iterations):
        gradient = weights.sum(axis=1) - counts_f
        if np.max(np.abs(gradient)) < tolerance * counts_f.sum():
            return f
        hessian = np.diag(weights.sum(axis=1)) - weights @ weights.T
        step = np.zeros_like(f)
        # f_0 = 0 fixes the free constant; least squares copes with states
        # that the current f leaves without weight.
        step[1:] = np.linalg.lstsq(hessian[1:, 1:], -gradient[1:], rcond=None)[0]
        length = 1.0
        while True:
            trial_value, trial_weights = objective(f + length * step)
            # Near the minimum F changes by less than its own rounding: accept those steps.
            if trial_value <= value + 1e-13 * abs(value) or length < 1e-8:
                break
            length /= 2
        f, value, weights = f + length * step, trial_value, trial_weights
        if np.max(np.abs(length * step)) < 1e-12:
            return f  # converged as far as the rounding of F lets Newton's steps see
    warnings.warn("MBAR did not converge: do neighbouring chains overlap?", RuntimeWarning, stacklevel=2)
    return f


def _integrated_start(reduced: Array, counts: npt.NDArray[np.int64]) -> Array:
    """A first guess of the free energies by the trapezoidal rule along the
    states: f_k - f_(k-1) ~ (<u_k - u_(k-1)>_(k-1) + <u_k - u_(k-1)>_k) / 2,
    each average over the state's own measurements."""
    bounds = np.concatenate([[0], np.cumsum(counts)])
    f = np.zeros(reduced.shape[0])
    for k in range(1, reduced.shape[0]):
        difference = reduced[k] - reduced[k - 1]
        before = difference[bounds[k - 1] : bounds[k]].mean()
        after = difference[bounds[k] : bounds[k + 1]].mean()
        f[k] = f[k - 1] + 0.5 * (before + after)
    return f


@dataclass(frozen=True)
class Peak:
    """A local maximum of chi(g2): where, and how high, with jackknife errors."""

    g2: Estimate
    chi: Estimate


@dataclass
class ReweightedCurve:
    """Reweighted observables on a grid of g2 at fixed g4, with jackknife errors.

    What :func:`mvl.reweight` returns; the parameters are kept as attributes of
    the same name. In a notebook a curve shows as a table of its maxima of chi.

    Parameters
    ----------
    g2 : numpy.ndarray
        The grid of g2.
    g4 : float
        The coupling of the curves.
    dim : int
        N, the size of the matrices.
    trace_d2, trace_d2_error : numpy.ndarray
        <Tr D^2> on the grid and its jackknife error.
    trace_d4, trace_d4_error : numpy.ndarray
        <Tr D^4> on the grid and its jackknife error.
    susceptibility, susceptibility_error : numpy.ndarray
        The susceptibility chi = var(Tr D^2) / N^2 on the grid and its
        jackknife error.
    peaks : list of Peak
        The significant maxima of chi, in g2 order, each with its position
        (``peak.g2``) and height (``peak.chi``) as :class:`Estimate` objects
        with jackknife errors: the pseudo-critical couplings.
    block_length : int
        Measurements per jackknife block.
    condensate, condensate_error : numpy.ndarray or None, default None
        Where every sample carries the condensate of the H-type matrices, the
        mean length <m> of :math:`m = |c|` on the grid and its jackknife error; None
        otherwise (and so for the next two).
    condensate_susceptibility, condensate_susceptibility_error : numpy.ndarray or None, default None
        N^2 (<m^2> - <m>^2) and its jackknife error.
    binder_cumulant, binder_cumulant_error : numpy.ndarray or None, default None
        The Binder cumulant U = 1 - n <m^4> / ((n + 2) <m^2>^2) of the n = n_H
        components (0 for a Gaussian vector, 2 / (n + 2) for a fixed length)
        and its jackknife error.

    See Also
    --------
    mvl.reweight : The reweighting that makes it.
    """

    g2: Array
    g4: float
    dim: int
    trace_d2: Array
    trace_d2_error: Array
    trace_d4: Array
    trace_d4_error: Array
    susceptibility: Array
    susceptibility_error: Array
    peaks: list[Peak]
    block_length: int
    condensate: Array | None = None
    condensate_error: Array | None = None
    condensate_susceptibility: Array | None = None
    condensate_susceptibility_error: Array | None = None
    binder_cumulant: Array | None = None
    binder_cumulant_error: Array | None = None

    def _repr_html_(self) -> str:
        """The maxima of chi with their errors, for notebooks."""
        rows = [(i, estimate_cells(peak.g2)[0], estimate_cells(peak.chi)[0]) for i, peak in enumerate(self.peaks)]
        caption = (f"reweighted over g2 = {self.g2[0]:g} ... {self.g2[-1]:g} ({self.g2.size} points), "
                   f"g4 = {self.g4:g}, N = {self.dim}: maxima of chi")
        return html_table(("peak", "g2", "chi"), rows, caption=caption)


def _chains_of(source: Any) -> list[ChainResult]:
    if hasattr(source, "chains"):
        return list(source.chains)
    if hasattr(source, "completed"):
        return list(source.completed())
    return list(source)


def _curves(t2: Array, t4: Array, m: Array | None, reduced: Array, counts: npt.NDArray[np.int64], f: Array,
            g2_grid: Array, g4: float, dim: int, components: int) -> Array:  # fmt: skip
    """On the grid, from pooled samples and free energies: <T2>, <T4> and
    chi = var(T2) / N^2, and with the condensate's length m also <m>,
    N^2 var(m) and the Binder cumulant; shape (3 or 6, grid)."""
    log_denominator = _logsumexp(np.log(counts)[:, None] + f[:, None] - reduced, axis=0)
    log_w = -(g2_grid[:, None] * t2[None, :] + g4 * t4[None, :]) - log_denominator[None, :]
    w = np.exp(log_w - log_w.max(axis=1, keepdims=True))
    w /= w.sum(axis=1, keepdims=True)
    # Moments about a fixed centre keep var(T2) free of cancellation.
    centre = float(np.mean(t2))
    mean2 = w @ t2
    second = w @ (t2 - centre) ** 2
    rows = [mean2, w @ t4, (second - (mean2 - centre) ** 2) / dim**2]
    if m is not None:
        mean_m, m2, m4 = w @ m, w @ m**2, w @ m**4
        rows += [mean_m, dim**2 * (m2 - mean_m**2), binder_ratio(m2, m4, components)]
    return np.array(rows)


def _peaks(g2_grid: Array, chi: Array) -> list[tuple[float, float]]:
    """Interior local maxima of chi on the grid, refined by a parabola."""
    found = []
    for i in range(1, len(g2_grid) - 1):
        if chi[i] >= chi[i - 1] and chi[i] > chi[i + 1]:
            a, b, c = chi[i - 1], chi[i], chi[i + 1]
            shift = 0.5 * (a - c) / (a - 2 * b + c)
            step = g2_grid[i + 1] - g2_grid[i]
            found.append((float(g2_grid[i] + shift * step), float(b - 0.25 * (a - c) * shift)))
    return found


def reweight(
    source: Any,
    g2: Sequence[float] | Array | None = None,
    *,
    g4: float | None = None,
    blocks: int = 20,
    prominence: float = 0.1,
) -> ReweightedCurve:
    r"""Combine chains at several couplings into curves over g2.

    Multi-histogram reweighting (MBAR, the unbinned limit of WHAM): the pooled
    measurements of all chains give the averages of Tr D^2, Tr D^4 and
    chi = var(Tr D^2)/N^2 as continuous functions of g2, and the maxima of chi,
    the pseudo-critical couplings, each with a jackknife error (see Notes and
    :mod:`mvl.tempering.reweighting`).

    Parameters
    ----------
    source : TemperingResult or ScanResult or sequence of ChainResult or MulticanonicalResult
        Chains of one type and size: the rungs of a
        :class:`mvl.tempering.TemperingResult`, the completed points of a
        :class:`mvl.scan.ScanResult`, or a sequence of :class:`ChainResult`;
        or a multicanonical result
        (:class:`mvl.multicanonical.MulticanonicalResult`), reweighted by its
        own weights over its interval of g2, at its g4.
    g2 : sequence of float or numpy.ndarray or None, default None
        The grid; by default 201 points across the chains' range.
    g4 : float or None, default None
        The coupling of the curves; by default the chains' common g4.
    blocks : int, default 20
        The number of jackknife blocks (blocks are also at least four times the
        largest tau_int of Tr D^2 among the chains).
    prominence : float, default 0.1
        A maximum of chi is listed when its height exceeds the lower of the two
        neighbouring minima by more than this fraction of the highest chi.

    Returns
    -------
    ReweightedCurve
        The curves with their errors on the grid, and the significant maxima
        of chi in g2 order, each with its position and height and their
        jackknife errors (from the maximum nearest to it in each jackknife
        sample).

    Raises
    ------
    ValueError
        Fewer than two chains; chains of several types or sizes, or of
        several numbers of flavours; chains of several g4 without ``g4``; fewer than ``2 * blocks`` measurements in
        the shortest chain.

    Warns
    -----
    RuntimeWarning
        MBAR did not converge (neighbouring chains that overlap too little).

    See Also
    --------
    mvl.run_tempering : The ladder of chains to reweight.
    mvl.scan : Independent chains to reweight.

    Notes
    -----
    Chains k = 1 .. K sampled :math:`e^{-u_k}`,
    :math:`u_k(x) = g_{2,k} T_2(x) + g_{4,k} T_4(x)`, :math:`N_k` measurements
    each. The free energies solve

    .. math::

        f_k = -\log \sum_n \frac{e^{-u_k(x_n)}}{\sum_j N_j e^{f_j - u_j(x_n)}},

    and the average of any A at couplings (g2, g4) is

    .. math::

        \langle A \rangle = \frac{\sum_n w_n A(x_n)}{\sum_n w_n}, \qquad
        w_n = \frac{e^{-u(x_n)}}{\sum_j N_j e^{f_j - u_j(x_n)}}.

    Chains of unequal length are cut to the shortest, so that the jackknife
    blocks line up across chains: the same stretch of measurement indices is
    removed from every chain at once, which respects the correlations between
    the rungs of a tempering run.

    Examples
    --------
    >>> import mvl
    >>> chains = [mvl.run_chain(1, 0, 4, g2, 1.0, thermalization=100, sweeps=400, seed=4,
    ...                         progress=False) for g2 in (-2.0, -1.5, -1.0)]
    >>> curve = mvl.reweight(chains, [-2.0, -1.5, -1.0], blocks=10)
    >>> curve.g2.size, curve.trace_d2.shape == curve.trace_d2_error.shape
    (3, True)
    """
    if hasattr(source, "reweighted_curve"):  # a run that knows its own weights
        curve: ReweightedCurve = source.reweighted_curve(g2, g4=g4, blocks=blocks, prominence=prominence)
        return curve
    chains = _chains_of(source)
    if len(chains) < 2:
        raise ValueError("reweighting needs chains at two couplings at least")
    first = chains[0].parameters
    if any((c.parameters.p, c.parameters.q, c.parameters.dim) != (first.p, first.q, first.dim) for c in chains):
        raise ValueError("reweighting needs chains of one type and size")
    if len({c.parameters.fermions for c in chains}) > 1:  # their weights differ by |det' D|^k, not seen in the traces
        raise ValueError("reweighting needs chains of one number of flavours (a flavour ladder has several)")
    if g4 is None:
        g4s = {c.parameters.g4 for c in chains}
        if len(g4s) != 1:
            raise ValueError("the chains have several g4: give the g4 of the curves")
        g4 = g4s.pop()
    length = min(c.measurements for c in chains)
    if length < 2 * blocks:
        raise ValueError(f"too few measurements ({length}) for {blocks} jackknife blocks")
    couplings = np.array([[c.parameters.g2, c.parameters.g4] for c in chains])
    grid = np.linspace(couplings[:, 0].min(), couplings[:, 0].max(), 201) if g2 is None else np.asarray(g2, float)
    t2 = np.stack([c.trace_d2[:length] for c in chains])
    t4 = np.stack([c.trace_d4[:length] for c in chains])
    m = np.stack([c.condensate[:length] for c in chains]) if all(c.has_condensate for c in chains) else None
    components = 0 if m is None else chains[0].trace_modes.shape[1]  # type: ignore[union-attr]
    tau = max(_tau_int(row) for row in t2)
    block = max(int(math.ceil(4 * tau)), length // blocks)
    usable = block * (length // block)
    n_blocks = usable // block

    def estimate(keep: npt.NDArray[np.bool_], start: Array | None) -> tuple[Array, Array]:
        s2, s4 = t2[:, :usable][:, keep].ravel(), t4[:, :usable][:, keep].ravel()
        sm = None if m is None else m[:, :usable][:, keep].ravel()
        reduced = couplings[:, :1] * s2[None, :] + couplings[:, 1:] * s4[None, :]
        counts = np.full(len(chains), int(keep.sum()), dtype=np.int64)
        f = mbar_free_energies(reduced, counts, start=start)
        return _curves(s2, s4, sm, reduced, counts, f, grid, float(g4), first.dim, components), f

    everything = np.ones(usable, dtype=bool)
    values, f = estimate(everything, None)
    samples = []
    for b in range(n_blocks):
        keep = everything.copy()
        keep[b * block : (b + 1) * block] = False
        samples.append(estimate(keep, f)[0])
    jack = np.array(samples)  # (blocks, quantities, grid)
    spread = np.sqrt((n_blocks - 1) / n_blocks * np.sum((jack - jack.mean(axis=0)) ** 2, axis=0))
    return curve_of(grid, float(g4), first.dim, values, spread, jack, float(prominence), block)


def curve_of(grid: Array, g4: float, dim: int, values: Array, errors: Array, jack: Array, prominence: float,
             block: int) -> ReweightedCurve:  # fmt: skip
    """The curve from its rows: <T2>, <T4>, chi and, if present, <m>, chi_m and U
    (``values`` and ``errors`` of shape (3 or 6, grid), ``jack`` the
    leave-one-block-out rows), with the significant maxima of chi."""
    located = locate_peaks(grid, values[2], jack[:, 2], prominence, block)
    curve = ReweightedCurve(grid, g4, dim, values[0], errors[0], values[1], errors[1], values[2], errors[2], located,
                            block)  # fmt: skip
    if len(values) == 6:
        curve.condensate, curve.condensate_error = values[3], errors[3]
        curve.condensate_susceptibility, curve.condensate_susceptibility_error = values[4], errors[4]
        curve.binder_cumulant, curve.binder_cumulant_error = values[5], errors[5]
    return curve


def locate_peaks(grid: Array, chi: Array, jackknife_chi: Array, prominence: float, block: int) -> list[Peak]:
    """The significant maxima of chi on the grid (see :func:`reweight`), each
    with jackknife errors from the maximum nearest to it in every
    leave-one-block-out curve ``jackknife_chi[b]``."""
    n_blocks = len(jackknife_chi)
    factor = math.sqrt((n_blocks - 1) / n_blocks)
    located = []
    for position, height in _significant_peaks(grid, chi, prominence):
        moved = []
        for sample in jackknife_chi:
            candidates = _peaks(grid, sample) or [(position, height)]
            moved.append(min(candidates, key=lambda c: abs(c[0] - position)))
        g2s, chis = np.array(moved).T
        located.append(Peak(
            Estimate(position, factor * float(np.sqrt(np.sum((g2s - g2s.mean()) ** 2))), window=block),
            Estimate(height, factor * float(np.sqrt(np.sum((chis - chis.mean()) ** 2))), window=block),
        ))  # fmt: skip
    return located


def _significant_peaks(grid: Array, chi: Array, prominence: float) -> list[tuple[float, float]]:
    """The maxima of chi that stand out: each must exceed the higher of the
    lowest points between it and a higher maximum on either side (or the
    end of the grid) by ``prominence`` times the largest chi."""
    threshold = prominence * float(np.max(chi))
    kept = []
    for position, height in _peaks(grid, chi):
        i = int(np.clip(np.searchsorted(grid, position), 1, len(chi) - 1))
        higher = np.flatnonzero(chi > height)
        left_end = int(higher[higher < i].max()) if np.any(higher < i) else 0
        right_end = int(higher[higher >= i].min()) if np.any(higher >= i) else len(chi) - 1
        floor = max(float(np.min(chi[left_end : i + 1])), float(np.min(chi[i : right_end + 1])))
        if height - floor > threshold:
            kept.append((position, height))
    return kept


def _tau_int(series: Array) -> float:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tau = gamma_method(series).tau_int
    return tau if math.isfinite(tau) else 0.5
