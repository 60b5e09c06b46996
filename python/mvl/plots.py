"""Figures of chain results.

Every function draws on a :class:`matplotlib.figure.Figure` made without
pyplot, so no window system is touched (the figure renders with Agg and
works headless); pass ``ax`` to draw into an axes of your own instead. Each
returns the figure; save it with ``fig.savefig("name.png")``.
"""

from __future__ import annotations

import math
from collections import defaultdict
from collections.abc import Iterable, Mapping, Sequence

import numpy as np
from matplotlib.axes import Axes
from matplotlib.figure import Figure

from . import analysis
from .analysis import format_with_error
from .chain.samplers import proposals_per_sweep
from .results import DERIVED, OBSERVABLES, ChainResult

__all__ = [
    "LABELS",
    "plot_large_n",
    "plot_scan",
    "plot_schwinger_dyson",
    "plot_series",
    "plot_spectral_density",
    "schwinger_dyson",
]

#: Axis labels of the observables and derived quantities.
LABELS: dict[str, str] = {
    "acceptance": "acceptance rate",
    "action": r"$S = g_2\,\mathrm{Tr}\,D^2 + g_4\,\mathrm{Tr}\,D^4$",
    "trace_d2": r"$\mathrm{Tr}\,D^2$",
    "trace_d4": r"$\mathrm{Tr}\,D^4$",
    "susceptibility": r"$\chi = (\langle(\mathrm{Tr}\,D^2)^2\rangle - \langle\mathrm{Tr}\,D^2\rangle^2)/N^2$",
}
_COUPLINGS = {"g2": "$g_2$", "g4": "$g_4$"}
_EXTENSIVE = ("action", "trace_d2", "trace_d4")  # grow like N^2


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
    r"""Histogram of the eigenvalues of D pooled over all measurements.

    Normalised as a probability density in lambda, so its area is 1: the
    spectral density of the chain at a glance (for errors, see
    :func:`mvl.spectral_density`).

    Parameters
    ----------
    result : mvl.ChainResult
        A chain that recorded spectra.
    ax : matplotlib.axes.Axes, optional
        An axes to draw into; by default a new figure of its own.
    bins : int, optional
        The number of bins; by default about the square root of the number of
        eigenvalues, between 20 and 100.

    Returns
    -------
    matplotlib.figure.Figure
        The figure, made without pyplot (it renders with Agg, headless); save it
        with ``fig.savefig("name.png")``.

    Raises
    ------
    ValueError
        When the run recorded no spectra (run it with ``spectra=True``, or
        ``--spectra``).

    See Also
    --------
    mvl.spectral_density : The density with jackknife errors.

    Examples
    --------
    >>> import mvl
    >>> from mvl import plots
    >>> r = mvl.run_chain(1, 0, 3, -2.0, 1.0, thermalization=100, sweeps=400,
    ...                   spectra=True, seed=1, progress=False)
    >>> plots.plot_spectral_density(r, bins=30).axes[0].get_xlabel()
    'eigenvalue $\\lambda$ of $D$'
    """
    if result.spectra is None or result.spectra.size == 0:
        raise ValueError("the run recorded no spectra (run it with spectra=True, or --spectra)")
    eigenvalues = np.asarray(result.spectra).ravel()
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
    band and the integrated autocorrelation time. Bottom: the normalised
    autocorrelation function rho(t) against the lag in sweeps, with tau_int
    and the summation window W of the Gamma method (both converted from
    measurements to sweeps).

    Parameters
    ----------
    result : mvl.ChainResult
        The chain.
    observable : str, default "trace_d2"
        A key of :data:`mvl.OBSERVABLES` or a derived quantity.
    max_lag : int, optional
        The largest lag shown, in measurements; by default twice the window W
        (at least 10).

    Returns
    -------
    matplotlib.figure.Figure
        The figure, made without pyplot (it renders with Agg, headless); save it
        with ``fig.savefig("name.png")``.

    Raises
    ------
    ValueError
        When the chain has fewer than 2 measurements.
    KeyError
        When the observable is unknown.

    See Also
    --------
    mvl.gamma_method : The mean, error and tau_int shown.

    Examples
    --------
    >>> import mvl
    >>> from mvl import plots
    >>> r = mvl.run_chain(1, 0, 3, -2.0, 1.0, thermalization=100, sweeps=400,
    ...                   spectra=True, seed=1, progress=False)
    >>> len(plots.plot_series(r, "trace_d2").axes)
    2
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
    per_n2: bool = False,
) -> Figure:
    """An observable with error bars against a coupling, over many runs.

    Runs are grouped into one line per type, size and value of the other
    coupling, sorted by the coupling.

    Parameters
    ----------
    results : iterable of mvl.ChainResult
        The runs.
    observable : str, default "trace_d2"
        A key of :data:`mvl.OBSERVABLES` or "susceptibility".
    against : {"g2", "g4"}, default "g2"
        The coupling on the horizontal axis.
    ax : matplotlib.axes.Axes, optional
        An axes to draw into; by default a new figure of its own.
    per_n2 : bool, default False
        Divide the action and the traces by N^2, so that sizes compare (the
        susceptibility is already per N^2).

    Returns
    -------
    matplotlib.figure.Figure
        The figure, made without pyplot (it renders with Agg, headless); save it
        with ``fig.savefig("name.png")``.

    Raises
    ------
    KeyError
        When the observable is unknown.
    ValueError
        When ``against`` is neither "g2" nor "g4", or there are no results.

    See Also
    --------
    mvl.scan : Runs over many points.
    mvl.reweight : Curves between the points.

    Examples
    --------
    >>> import mvl
    >>> from mvl import plots
    >>> runs = [mvl.run_chain(1, 0, 3, g2, 1.0, thermalization=100, sweeps=400,
    ...                       seed=1, progress=False)
    ...         for g2 in (-2.5, -2.0, -1.5)]
    >>> plots.plot_scan(runs, "trace_d2", per_n2=True).axes[0].get_xlabel()
    '$g_2$'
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
        divide = float(dim) ** 2 if per_n2 and observable in _EXTENSIVE else 1.0
        ax.errorbar(x, [e.mean / divide for e in estimates], yerr=[e.error / divide for e in estimates], marker="o",
                    ms=4, capsize=3, label=f"({p}, {q}), N = {dim}, {_COUPLINGS[other]} = {fixed:g}")  # fmt: skip
    ax.set_xlabel(_COUPLINGS[against])
    ax.set_ylabel(LABELS[observable] + (r"$\,/\,N^2$" if per_n2 and observable in _EXTENSIVE else ""))
    ax.legend(fontsize=8)
    return figure


def schwinger_dyson(result: ChainResult) -> tuple[analysis.Estimate, int]:
    r"""<2 g2 Tr D^2 + 4 g4 Tr D^4> of a chain (Gamma method) and its exact value n N^2 - n_L.

    A check of the sampler that needs no reference: the identity holds at
    every coupling, type and size.

    Parameters
    ----------
    result : mvl.ChainResult
        The chain.

    Returns
    -------
    estimate : mvl.Estimate
        The mean of :math:`2 g_2 \mathrm{Tr}\,D^2 + 4 g_4 \mathrm{Tr}\,D^4` with
        its Gamma-method error.
    exact : int
        The exact value :math:`n N^2 - n_L`, the real degrees of freedom of the
        random matrices (:func:`mvl.proposals_per_sweep`).

    See Also
    --------
    mvl.plots.plot_schwinger_dyson : The identity over many runs.

    Notes
    -----
    Integrating by parts in each of the :math:`n N^2 - n_L` real degrees of
    freedom :math:`x_a` of the random matrices,

    .. math::

        \Big\langle \sum_a x_a \frac{\partial S}{\partial x_a} \Big\rangle
        = n N^2 - n_L,

    and since :math:`S = g_2 \mathrm{Tr}\,D^2 + g_4 \mathrm{Tr}\,D^4` is a sum of
    a part of degree 2 and a part of degree 4, Euler's theorem gives
    :math:`\sum_a x_a \partial S/\partial x_a = 2 g_2 \mathrm{Tr}\,D^2 + 4 g_4 \mathrm{Tr}\,D^4`.

    Examples
    --------
    >>> import mvl
    >>> from mvl import plots
    >>> r = mvl.run_chain(1, 0, 3, -2.0, 1.0, thermalization=100, sweeps=400,
    ...                   spectra=True, seed=1, progress=False)
    >>> estimate, exact = plots.schwinger_dyson(r)
    >>> exact  # N^2 at type (1, 0)
    9
    >>> bool(abs(estimate.mean - exact) < 4 * estimate.error)
    True
    """
    par = result.parameters
    series = 2.0 * par.g2 * result.trace_d2 + 4.0 * par.g4 * result.trace_d4
    return analysis.gamma_method(series, name="2 g2 Tr D^2 + 4 g4 Tr D^4"), proposals_per_sweep(par.p, par.q, par.dim)


def plot_schwinger_dyson(results: Iterable[ChainResult], *, against: str = "g2") -> Figure:
    """The Schwinger-Dyson identity over many runs.

    Top: <2 g2 Tr D^2 + 4 g4 Tr D^4> / (n N^2 - n_L), which is 1 exactly,
    with error bars. Bottom: the deviation from the exact value in units of
    its standard error, with bands at 2 and 3 standard errors. One line per
    type and size.

    Parameters
    ----------
    results : iterable of mvl.ChainResult
        The runs.
    against : {"g2", "g4"}, default "g2"
        The coupling on the horizontal axis (points of different types are
        offset slightly).

    Returns
    -------
    matplotlib.figure.Figure
        The figure, made without pyplot (it renders with Agg, headless); save it
        with ``fig.savefig("name.png")``.

    Raises
    ------
    ValueError
        When ``against`` is neither "g2" nor "g4", or there are no results.

    See Also
    --------
    mvl.plots.schwinger_dyson : The identity of one chain.

    Examples
    --------
    >>> import mvl
    >>> from mvl import plots
    >>> runs = [mvl.run_chain(1, 0, 3, g2, 1.0, thermalization=100, sweeps=400,
    ...                       seed=1, progress=False)
    ...         for g2 in (-2.5, -2.0, -1.5)]
    >>> len(plots.plot_schwinger_dyson(runs).axes)
    2
    """
    if against not in _COUPLINGS:
        raise ValueError(f"against must be 'g2' or 'g4', got {against!r}")
    groups: dict[tuple[int, int, int], list[ChainResult]] = defaultdict(list)
    for r in results:
        groups[(r.parameters.p, r.parameters.q, r.parameters.dim)].append(r)
    if not groups:
        raise ValueError("no results to plot")
    figure = Figure(figsize=(7.0, 6.4), layout="constrained")
    top, bottom = figure.subplots(2, 1, sharex=True, height_ratios=(3, 2))
    offsets = np.linspace(-0.12, 0.12, len(groups)) if len(groups) > 1 else np.zeros(1)
    for offset, ((p, q, dim), members) in zip(offsets, sorted(groups.items())):
        members.sort(key=lambda r: float(getattr(r.parameters, against)))
        x = np.array([getattr(r.parameters, against) for r in members]) + offset
        pairs = [schwinger_dyson(r) for r in members]
        ratio = np.array([e.mean / exact for e, exact in pairs])
        ratio_error = np.array([e.error / exact for e, exact in pairs])
        pull = np.array([(e.mean - exact) / e.error if e.error > 0 else math.nan for e, exact in pairs])
        label = f"({p}, {q}), N = {dim}: n N$^2$ - n$_L$ = {pairs[0][1]}"
        line = top.errorbar(x, ratio, yerr=ratio_error, marker="o", ms=4, capsize=3, ls="none", label=label)
        bottom.plot(x, pull, marker="o", ms=4, ls="none", color=line[0].get_color())
    top.axhline(1.0, color="black", lw=0.8)
    top.set_ylabel(r"$\langle 2g_2\,\mathrm{Tr}\,D^2 + 4g_4\,\mathrm{Tr}\,D^4\rangle\,/\,(nN^2 - n_L)$")
    top.legend(fontsize=8)
    for k, alpha in ((3, 0.12), (2, 0.18)):
        bottom.axhspan(-k, k, color="tab:green", alpha=alpha, lw=0)
    bottom.axhline(0.0, color="black", lw=0.8)
    bottom.set_ylabel("deviation / standard error")
    bottom.set_xlabel(_COUPLINGS[against] + " (points of different types offset slightly)")
    return figure


def plot_large_n(
    results: Iterable[ChainResult],
    limits: Mapping[float, float],
    *,
    observable: str = "trace_d2",
) -> Figure:
    """<observable>/N^2 against 1/N^2 for each g2, beside its conjectured large-N limit.

    Left: the deviation <observable>/N^2 - limit against 1/N^2 with error
    bars; a correction proportional to 1/N^2 shows as a straight line
    through the origin. Right: N^2 times that deviation against N, flat when
    the leading correction is c/N^2 (c is where the line levels off).

    Parameters
    ----------
    results : iterable of mvl.ChainResult
        The runs, of several sizes.
    limits : mapping of float to float
        The large-N limit of <observable>/N^2 at each g2; runs at other g2 are
        left out.
    observable : str, default "trace_d2"
        A key of :data:`mvl.OBSERVABLES`.

    Returns
    -------
    matplotlib.figure.Figure
        The figure, made without pyplot (it renders with Agg, headless); save it
        with ``fig.savefig("name.png")``.

    Raises
    ------
    ValueError
        When no run is at a coupling of ``limits``.

    See Also
    --------
    mvl.plots.plot_scan : Observables against a coupling.

    Examples
    --------
    >>> import mvl
    >>> from mvl import plots
    >>> runs = [mvl.run_chain(1, 0, n, -2.0, 1.0, thermalization=100,
    ...                       sweeps=400,
    ...                       seed=1, progress=False)
    ...         for n in (3, 4, 5)]
    >>> len(plots.plot_large_n(runs, {-2.0: 2.0}).axes)
    2
    """
    groups: dict[float, list[ChainResult]] = defaultdict(list)
    for r in results:
        if r.parameters.g2 in limits:
            groups[r.parameters.g2].append(r)
    if not groups:
        raise ValueError("no results at the couplings of the given limits")
    figure = Figure(figsize=(10.0, 4.6), layout="constrained")
    left, right = figure.subplots(1, 2)
    for g2, members in sorted(groups.items(), reverse=True):
        members.sort(key=lambda r: r.parameters.dim)
        n = np.array([r.parameters.dim for r in members], dtype=float)
        estimates = [r.estimate(observable) for r in members]
        deviation = np.array([e.mean for e in estimates]) / n**2 - limits[g2]
        error = np.array([e.error for e in estimates]) / n**2
        line = left.errorbar(1.0 / n**2, deviation, yerr=error, marker="o", ms=4, capsize=3,
                             label=f"$g_2$ = {g2:g} (limit {limits[g2]:.4f})")  # fmt: skip
        right.errorbar(n, n**2 * deviation, yerr=n**2 * error, marker="o", ms=4, capsize=3,
                       color=line[0].get_color())  # fmt: skip
    name = LABELS[observable]
    for ax in (left, right):
        ax.axhline(0.0, color="black", lw=0.8)
    left.set_xlim(left=0.0)
    left.set_xlabel("$1/N^2$")
    left.set_ylabel(f"{name}$/N^2$ - large-N limit")
    left.legend(fontsize=8)
    right.set_xlabel("$N$")
    right.set_ylabel(f"$N^2$ ({name}$/N^2$ - limit)")
    return figure
