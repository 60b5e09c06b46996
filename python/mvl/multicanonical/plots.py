"""Figures of a multicanonical run: W and the histograms of the recursion, the
reweighted curves, P(Tr D^2) at the pseudo-critical point and the walkers'
paths. As in :mod:`mvl.plots`, figures are made without pyplot."""

from __future__ import annotations

import numpy as np
from matplotlib.figure import Figure

from ..tempering.plots import plot_reweighted_curves
from ..tempering.reweighting import ReweightedCurve
from .canonical import distribution
from .result import MulticanonicalResult

__all__ = ["plot_curves", "plot_distribution", "plot_paths", "plot_weight"]


def _title(result: MulticanonicalResult) -> str:
    par = result.parameters
    return (f"type ({par.p}, {par.q}), N = {par.dim}, $g_4$ = {par.g4:g}, {par.walkers} walkers, "
            f"{result.measurements} measurements each")  # fmt: skip


def plot_weight(result: MulticanonicalResult) -> Figure:
    """W(Tr D^2) less the straight line through its ends (which shows the
    barrier it fills in), with the canonical lines of the interval's ends
    from W's first node, and the histogram of every look of the recursion (the
    last darkest) and of the production run."""
    figure = Figure(figsize=(7.0, 6.5), layout="constrained")
    top, bottom = figure.subplots(2, 1, sharex=True)
    weight, n2 = result.weight, float(result.parameters.dim) ** 2
    nodes = weight.nodes
    chord = np.interp(nodes, nodes[[0, -1]], weight.values[[0, -1]])
    top.plot(nodes / n2, weight.values - chord, lw=1.2, label="W (frozen)")
    for g2 in result.parameters.g2_range:
        line = weight.values[0] + g2 * (nodes - nodes[0])
        top.plot(nodes / n2, line - chord, lw=0.8, ls=":", label=f"$g_2$ = {g2:g}")
    top.set_ylabel(r"$W(\mathrm{Tr}\,D^2)$ less its chord")
    top.legend(fontsize=8)
    edges = result.histogram_edges()
    centres = 0.5 * (edges[1:] + edges[:-1]) / n2
    count = len(result.iteration_histograms)
    # with windows the recursion's histograms are those of the windows' own bins: not drawn here
    looks = result.iteration_histograms if result.iteration_histograms.shape[1:] == centres.shape else np.zeros((0, 1))
    for i, histogram in enumerate(looks):
        bottom.plot(centres, histogram / max(histogram.sum(), 1), lw=0.6, color=str(0.85 - 0.75 * (i + 1) / count))
    if result.measurements:
        produced, _ = np.histogram(result.trace_d2.ravel(), bins=edges)
        bottom.plot(centres, produced / max(produced.sum(), 1), lw=1.5, color="C1", label="production")
        bottom.legend(fontsize=8)
    bottom.set_xlabel(r"$\mathrm{Tr}\,D^2 / N^2$")
    bottom.set_ylabel("fraction per bin")
    top.set_title(_title(result), fontsize=10)
    return figure


def plot_curves(result: MulticanonicalResult, curve: ReweightedCurve) -> Figure:
    """Tr D^2 / N^2 and chi against g2, reweighted, with jackknife bands and the maxima of chi."""
    figure, _, _ = plot_reweighted_curves(curve, _title(result))
    return figure


def plot_distribution(result: MulticanonicalResult, couplings: dict[str, float]) -> Figure:
    """P(Tr D^2 / N^2) reweighted to each named coupling (for example the
    maximum of chi and the equal-height point), on a log scale."""
    figure = Figure(figsize=(7.0, 4.0), layout="constrained")
    ax = figure.add_subplot()
    edges = result.histogram_edges()
    n2 = float(result.parameters.dim) ** 2
    for name, g2 in couplings.items():
        density = distribution(result.samples(), g2, edges) * n2
        ax.semilogy(0.5 * (edges[1:] + edges[:-1]) / n2, np.where(density > 0, density, np.nan), lw=1.2,
                    label=f"{name}: $g_2$ = {g2:.4f}")  # fmt: skip
    ax.set_xlabel(r"$\mathrm{Tr}\,D^2 / N^2$")
    ax.set_ylabel("probability density")
    ax.legend(fontsize=8)
    ax.set_title(_title(result), fontsize=10)
    return figure


def plot_paths(result: MulticanonicalResult) -> Figure:
    """Tr D^2 / N^2 of every walker at every measurement, with the tunnelling thresholds."""
    figure = Figure(figsize=(7.0, 4.0), layout="constrained")
    ax = figure.add_subplot()
    n2 = float(result.parameters.dim) ** 2
    sweeps = np.arange(1, result.measurements + 1) * result.parameters.measure_every
    for w, row in enumerate(result.trace_d2):
        ax.plot(sweeps, row / n2, lw=0.4, label=f"walker {w}")
    if result.measurements:
        for threshold in result.tunnelling_thresholds():
            ax.axhline(threshold / n2, color="black", lw=0.8, ls=":")
    ax.set_xlabel("sweep")
    ax.set_ylabel(r"$\mathrm{Tr}\,D^2 / N^2$")
    ax.legend(fontsize=7, ncol=4)
    ax.set_title(_title(result), fontsize=10)
    return figure
