"""Figures of the spectral observables of :mod:`mvl.spectral`.

Like :mod:`mvl.plots`, every function draws on a Figure made without pyplot
(or into a given axes) and returns the figure.
"""

from __future__ import annotations

import numpy as np
from matplotlib.axes import Axes
from matplotlib.figure import Figure

from ..analysis import format_with_error
from ..plots import _target
from .accumulators import HeatKernelCurve, SpacingRatio, SpectralDensity
from .levels import REFERENCE_MEANS, ratio_density

__all__ = ["plot_density", "plot_heat_kernel", "plot_spacing_ratio"]

_ENSEMBLE_STYLES = {"Poisson": ":", "GOE": "--", "GUE": "-", "GSE": "-."}


def plot_density(density: SpectralDensity, *, ax: Axes | None = None, label: str | None = None,
                 title: str | None = None) -> Figure:  # fmt: skip
    """rho(lambda) as a step line with its one-standard-error band."""
    figure, ax = _target(ax, figsize=(6.4, 4.2))
    edges = density.edges
    low, high = density.density - density.error, density.density + density.error
    line = ax.stairs(density.density, edges, lw=1.2, label=label)
    ax.stairs(high, edges, baseline=low, fill=True, alpha=0.3, color=line.get_edgecolor())
    ax.set_xlabel(r"eigenvalue $\lambda$ of $D$")
    ax.set_ylabel(r"$\rho(\lambda)$ per eigenvalue")
    how = ", symmetrised" if density.symmetrised else ""
    ax.set_title(title or f"{density.measurements} spectra, jackknife bins of {density.bin_size}{how}", fontsize=10)
    if label:
        ax.legend(fontsize=8)
    return figure


def plot_heat_kernel(dimension: HeatKernelCurve, variance: HeatKernelCurve | None = None, *,
                     ax: Axes | None = None, label: str = "", title: str | None = None) -> Figure:  # fmt: skip
    """d_s(t) (and v_s(t)) against log t with error bands; the plateau of d_s shaded."""
    figure, ax = _target(ax, figsize=(6.4, 4.2))
    for curve, style in ((dimension, "-"), (variance, "--")):
        if curve is None:
            continue
        line = ax.plot(curve.t, curve.value, ls=style, lw=1.2, label=f"{curve.name} {label}".strip())[0]
        ax.fill_between(curve.t, curve.value - curve.error, curve.value + curve.error, color=line.get_color(),
                        alpha=0.3, lw=0)  # fmt: skip
    plateau = dimension.plateau
    if plateau is not None:
        ax.axvspan(plateau.t_min, plateau.t_max, color="grey", alpha=0.15, lw=0)
        ax.axhline(plateau.value.mean, color="grey", lw=0.8, ls=":")
        ax.text(plateau.t_min, plateau.value.mean, f" plateau {format_with_error(plateau.value.mean, plateau.value.error)}",
                va="bottom", fontsize=8)  # fmt: skip
    ax.set_xscale("log")
    ax.set_xlabel("scale $t$")
    ax.set_ylabel("spectral dimension / variance")
    ax.set_title(title or f"{dimension.measurements} spectra", fontsize=10)
    ax.legend(fontsize=8)
    return figure


def plot_spacing_ratio(ratio: SpacingRatio, *, ax: Axes | None = None, title: str | None = None) -> Figure:
    """Histogram of r~ beside the Poisson and Gaussian-ensemble surmises."""
    figure, ax = _target(ax, figsize=(6.4, 4.2))
    ax.stairs(ratio.density, ratio.edges, fill=True, alpha=0.5,
              label=rf"measured, $\langle\tilde r\rangle$ = {format_with_error(ratio.mean.mean, ratio.mean.error)}")  # fmt: skip
    r = np.linspace(0.0, 1.0, 201)
    for name, style in _ENSEMBLE_STYLES.items():
        ax.plot(r, ratio_density(name, r), ls=style, color="black", lw=1.0,
                label=f"{name} ({REFERENCE_MEANS[name]})")  # fmt: skip
    ax.set_xlabel(r"$\tilde r = \min(s_n, s_{n+1}) / \max(s_n, s_{n+1})$")
    ax.set_ylabel("density")
    ax.set_xlim(0.0, 1.0)
    ax.set_title(title or f"{ratio.ratios_per_spectrum:.0f} ratios per spectrum", fontsize=10)
    ax.legend(fontsize=8)
    return figure
