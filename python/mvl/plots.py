"""Figures of chain results.

Every function draws on a :class:`matplotlib.figure.Figure` made without
pyplot, so no window system is touched (the figure renders with Agg and
works headless); pass ``ax`` to draw into an axes of your own instead. Each
returns the figure; save it with ``fig.savefig("name.png")``.
"""

from __future__ import annotations

from collections import defaultdict
from collections.abc import Iterable, Sequence

import numpy as np
from matplotlib.axes import Axes
from matplotlib.figure import Figure

from . import analysis
from .analysis import format_with_error
from .chain import DERIVED, OBSERVABLES, ChainResult

__all__ = ["LABELS", "plot_scan", "plot_series", "plot_spectral_density"]

# Axis labels of the observables and derived quantities.
LABELS: dict[str, str] = {
    "acceptance": "acceptance rate",
    "action": r"$S = g_2\,\mathrm{Tr}\,D^2 + g_4\,\mathrm{Tr}\,D^4$",
    "trace_d2": r"$\mathrm{Tr}\,D^2$",
    "trace_d4": r"$\mathrm{Tr}\,D^4$",
    "susceptibility": r"$\chi = (\langle(\mathrm{Tr}\,D^2)^2\rangle - \langle\mathrm{Tr}\,D^2\rangle^2)/N^2$",
}
_COUPLINGS = {"g2": "$g_2$", "g4": "$g_4$"}


def _describe(result: ChainResult) -> str:
    par = result.parameters
    return f"type ({par.p}, {par.q}), N = {par.dim}, $g_2$ = {par.g2:g}, $g_4$ = {par.g4:g}"


def _target(ax: Axes | None, **figure_options: object) -> tuple[Figure, Axes]:
    if ax is not None:
        figure = ax.get_figure()
        assert isinstance(figure, Figure)
        return figure, ax
    figure = Figure(layout="constrained", **figure_options)  # type: ignore[arg-type]
    return figure, figure.add_subplot()


def plot_spectral_density(result: ChainResult, *, ax: Axes | None = None, bins: int | None = None) -> Figure:
    """Histogram of the eigenvalues of D pooled over all measurements.

    Normalised as a probability density in lambda, so its area is 1. The
    run must have recorded spectra. ``bins`` defaults to about the square
    root of the number of eigenvalues, between 20 and 100.
    """
    if result.spectra is None or result.spectra.size == 0:
        raise ValueError("the run recorded no spectra (run it with spectra=True, or --spectra)")
    eigenvalues = result.spectra.ravel()
    if bins is None:
        bins = int(np.clip(np.sqrt(eigenvalues.size) / 2, 20, 100))
    figure, ax = _target(ax, figsize=(6.4, 4.2))
    ax.hist(eigenvalues, bins=bins, density=True, histtype="stepfilled", alpha=0.75, color="tab:blue")
    ax.set_xlabel(r"eigenvalue $\lambda$ of $D$")
    ax.set_ylabel(r"spectral density $\rho(\lambda)$")
    ax.set_title(f"{_describe(result)}\n{result.measurements} spectra, {eigenvalues.size} eigenvalues", fontsize=10)
    return figure


def plot_series(result: ChainResult, observable: str = "trace_d2", *, max_lag: int | None = None) -> Figure:
    """Monte Carlo history of an observable and its autocorrelation.

    Top: the series against the sweep number, with the mean and its error
    band and the integrated autocorrelation time. Bottom: the normalised autocorrelation function
    rho(t) against the lag in sweeps, with tau_int and the summation window
    W of the Gamma method (both converted from measurements to sweeps).
    """
    values = result.series(observable)
    if values.size < 2:
        raise ValueError(f"{observable}: {values.size} measurement(s) are too few to plot a history")
    estimate = result.estimate(observable)
    every = result.parameters.measure_every
    tau_sweeps = estimate.tau_int * every
    figure = Figure(figsize=(7.0, 6.0), layout="constrained")
    top, bottom = figure.subplots(2, 1, height_ratios=(3, 2))

    sweeps = result.sweep
    top.plot(sweeps, values, lw=0.6, color="tab:blue")
    top.axhline(estimate.mean, color="black", lw=1.0)
    top.axhspan(estimate.mean - estimate.error, estimate.mean + estimate.error, color="tab:orange", alpha=0.5,
                label=f"mean {format_with_error(estimate.mean, estimate.error)}")  # fmt: skip
    top.text(0.01, 0.97,
             rf"$\tau_\mathrm{{int}}$ = {format_with_error(estimate.tau_int, estimate.tau_int_error)} measurements"
             f" (one every {every} sweeps)\nwindow W = {estimate.window}, {values.size} measurements in all",
             transform=top.transAxes, va="top", fontsize=8, bbox={"facecolor": "white", "alpha": 0.9})  # fmt: skip
    spread = float(values.max() - values.min()) or 1.0
    top.set_ylim(float(values.min()) - 0.05 * spread, float(values.max()) + 0.25 * spread)
    top.set_xlabel("sweep (after thermalisation)")
    top.set_ylabel(LABELS[observable])
    top.legend(loc="upper right", fontsize=8, framealpha=0.9)
    top.set_title(_describe(result), fontsize=10)

    lags = max(2 * estimate.window, 10) if max_lag is None else max_lag
    rho = analysis.autocorrelation(values, min(lags, values.size - 1))
    t = np.arange(rho.size) * every
    bottom.axhline(0.0, color="grey", lw=0.8)
    bottom.plot(t, rho, marker="o", ms=3, lw=1.0, color="tab:blue", label=r"$\rho(t)$")
    bottom.axvline(tau_sweeps, color="tab:red", ls="--", label=r"$\tau_\mathrm{int}$")
    bottom.axvline(estimate.window * every, color="black", ls=":", label="window W")
    bottom.set_xlabel("lag t (sweeps)")
    bottom.set_ylabel("autocorrelation")
    bottom.legend(loc="upper right", fontsize=8)
    return figure


def plot_scan(
    results: Iterable[ChainResult],
    observable: str = "trace_d2",
    *,
    against: str = "g2",
    ax: Axes | None = None,
) -> Figure:
    """An observable with error bars against a coupling, over many runs.

    ``observable`` is a key of OBSERVABLES or "susceptibility"; ``against``
    is "g2" or "g4". Runs are grouped into one line per type, size and value
    of the other coupling, sorted by the coupling.
    """
    if observable not in OBSERVABLES and observable not in DERIVED:
        raise KeyError(f"unknown observable {observable!r}")
    if against not in _COUPLINGS:
        raise ValueError(f"against must be 'g2' or 'g4', got {against!r}")
    other = "g4" if against == "g2" else "g2"
    groups: dict[tuple[int, int, int, float], list[ChainResult]] = defaultdict(list)
    for r in results:
        par = r.parameters
        groups[(par.p, par.q, par.dim, getattr(par, other))].append(r)
    if not groups:
        raise ValueError("no results to plot")
    figure, ax = _target(ax, figsize=(6.4, 4.4))
    for (p, q, dim, fixed), members in sorted(groups.items()):
        members.sort(key=lambda r: float(getattr(r.parameters, against)))
        x = [getattr(r.parameters, against) for r in members]
        estimates: Sequence[analysis.Estimate] = [r.estimate(observable) for r in members]
        ax.errorbar(x, [e.mean for e in estimates], yerr=[e.error for e in estimates], marker="o", ms=4,
                    capsize=3, label=f"({p}, {q}), N = {dim}, {_COUPLINGS[other]} = {fixed:g}")  # fmt: skip
    ax.set_xlabel(_COUPLINGS[against])
    ax.set_ylabel(LABELS[observable])
    ax.legend(fontsize=8)
    return figure
