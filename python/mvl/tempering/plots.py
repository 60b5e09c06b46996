"""Figures of a replica-exchange run: the curves across the ladder, the paths
of the replicas, and the exchange acceptance of each pair of rungs.

As in :mod:`mvl.plots`, figures are made without pyplot.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from matplotlib.figure import Figure

from ..plots import LABELS
from .reweighting import ReweightedCurve
from ..results import TemperingResult

__all__ = ["plot_reweighted_curves", "plot_replica_paths", "plot_swap_acceptance", "plot_tempering_curves"]


def _title(result: TemperingResult) -> str:
    par = result.parameters
    return f"type ({par.p}, {par.q}), N = {par.dim}, {par.rungs} rungs, {result.chains[0].measurements} measurements"


def plot_reweighted_curves(curve: ReweightedCurve, title: str) -> tuple[Figure, Any, Any]:
    """Tr D^2 / N^2 (top) and chi (bottom) against g2: the reweighted curve
    with its jackknife band and the maxima of chi; returns the figure and
    its two axes, for the points a run adds."""
    figure = Figure(figsize=(7.0, 6.5), layout="constrained")
    top, bottom = figure.subplots(2, 1, sharex=True)
    n2 = float(curve.dim) ** 2
    for ax, line, error, label in (
        (top, curve.trace_d2 / n2, curve.trace_d2_error / n2, r"$\mathrm{Tr}\,D^2 / N^2$"),
        (bottom, curve.susceptibility, curve.susceptibility_error, LABELS["susceptibility"]),
    ):  # fmt: skip
        ax.fill_between(curve.g2, line - error, line + error, alpha=0.3, label="reweighted")
        ax.plot(curve.g2, line, lw=1)
        ax.set_ylabel(label)
    for peak in curve.peaks:
        bottom.errorbar([peak.g2.mean], [peak.chi.mean], xerr=[peak.g2.error], yerr=[peak.chi.error], fmt="s",
                        color="black", ms=4, capsize=3)  # fmt: skip
    bottom.set_xlabel("$g_2$")
    top.set_title(title, fontsize=10)
    return figure, top, bottom


def plot_tempering_curves(result: TemperingResult, curve: ReweightedCurve) -> Figure:
    """Tr D^2 / N^2 and chi against g2: the rungs with their errors, and the
    reweighted curve with its jackknife band and the maxima of chi."""
    figure, top, bottom = plot_reweighted_curves(curve, _title(result))
    n2 = float(result.parameters.dim) ** 2
    for ax, name, scale in ((top, "trace_d2", n2), (bottom, "susceptibility", 1.0)):
        estimates = [chain.estimate(name) for chain in result.chains]
        ax.errorbar(result.ladder, [e.mean / scale for e in estimates], yerr=[e.error / scale for e in estimates],
                    fmt="o", ms=3, capsize=2, label="rungs")  # fmt: skip
        ax.legend(fontsize=8)
    return figure


def plot_replica_paths(result: TemperingResult) -> Figure:
    """The rung of every replica at every measurement."""
    figure = Figure(figsize=(7.0, 4.0), layout="constrained")
    ax = figure.add_subplot()
    rungs = result.parameters.rungs
    position = np.argsort(result.replica, axis=1)  # position[i, j]: the rung of replica j
    sweeps = result.chains[0].sweep
    for j in range(rungs):
        ax.plot(sweeps, position[:, j], lw=0.6, drawstyle="steps-post")
    ax.set_xlabel("sweep after thermalisation")
    ax.set_ylabel("rung")
    ax.set_yticks(range(rungs), [f"{g:.3g}" for g in result.ladder], fontsize=7)
    ax.set_title(f"{_title(result)}; round trips {int(result.round_trips.sum())}", fontsize=10)
    return figure


def plot_swap_acceptance(result: TemperingResult) -> Figure:
    """Exchange acceptance of each neighbouring pair of rungs."""
    figure = Figure(figsize=(7.0, 3.5), layout="constrained")
    ax = figure.add_subplot()
    middles = 0.5 * (result.ladder[1:] + result.ladder[:-1])
    ax.bar(middles, result.swap_acceptance, width=0.8 * np.diff(result.ladder))
    ax.set_xlabel("$g_2$ (between the two rungs)")
    ax.set_ylabel("exchange acceptance")
    ax.set_ylim(0, 1)
    ax.set_title(_title(result), fontsize=10)
    return figure
