"""Finite-size scaling of the condensate of the H-type matrices from the runs of
examples/condensate_runs.py (one replica-exchange file per size) and of
bench/muca_target.py (multicanonical runs, where replica exchange stops
crossing), read from a folder:

    .venv/bin/python examples/condensate_study.py build/condensate --figure docs/condensate_type20.png

For each type and size, over the run's interval of g2 reweighted by MBAR
or by the multicanonical weight (mvl.reweight): the condensate <m>, its susceptibility chi_m = N^2 var(m)
and its Binder cumulant U = 1 - n <m^4> / ((n + 2) <m^2>^2), n = n_H, with
jackknife errors. Printed:

- per size: the maximum of chi_m (where, how high), U on either side, the
  replicas' round trips and the measurements;
- the crossings of U between consecutive sizes, with the error that the
  curves' errors give by linear propagation: a continuous transition has
  one crossing point that does not drift, a crossover has none or drifts
  with N;
- the growth of chi_m's maximum: the slope of ln chi_max against ln N
  between consecutive sizes (gamma/nu of a continuous transition, 2 for a
  first-order one, 0 for a crossover whose fluctuations stay finite);
- P(m) at the maximum of chi_m: one peak, or two for a first-order transition.
"""

from __future__ import annotations

import argparse
import math
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import mvl
from mvl.analysis import format_with_error as fmt
from mvl.io.tempering_storage import is_tempering_file
from mvl.multicanonical import TunnellingWarning, load_multicanonical
from mvl.results.condensate import h_type_count

GRID_POINTS = 241
# Crossings of U below this lie in the disordered tail, where both curves
# approach the Gaussian value 0 and cross by noise.
TAIL_U = 0.05


@dataclass
class Run:
    """One run's curves over g2 and P(m) near the maximum of chi_m."""

    name: str
    kind: tuple[int, int]
    dim: int
    method: str
    curve: mvl.ReweightedCurve
    edges: np.ndarray
    density: np.ndarray
    at: float
    books: str
    warnings: tuple[str, ...]


def read(path: Path) -> Run:
    """The curves of a replica-exchange or a multicanonical file."""
    if is_tempering_file(path):
        result = mvl.load_tempering(path)
        grid = np.linspace(result.ladder.min(), result.ladder.max(), GRID_POINTS)
        curve = mvl.reweight(result, grid)
        assert curve.condensate_susceptibility is not None
        rung = int(np.argmin(np.abs(result.ladder - curve.g2[np.argmax(curve.condensate_susceptibility)])))
        density, edges = np.histogram(result.chains[rung].condensate, bins=50, density=True)
        books = (f"{result.chains[0].measurements} measurements per rung ({len(result.ladder)} rungs), round trips "
                 f"{int(result.round_trips.min())}..{int(result.round_trips.max())}")  # fmt: skip
        par = result.parameters
        return Run(path.name, (par.p, par.q), par.dim, "replica exchange", curve, edges, density,
                   float(result.ladder[rung]), books, result.warnings)  # fmt: skip
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", TunnellingWarning)
        muca = load_multicanonical(path)
        curve = muca.reweighted_curve(np.linspace(*muca.parameters.g2_range, GRID_POINTS))
        assert curve.condensate_susceptibility is not None
        edges, density, at = muca.condensate_distribution(float(curve.g2[np.argmax(curve.condensate_susceptibility)]))
        trips = muca.round_trips()
    books = f"{muca.trace_d2.shape[0]} walkers x {muca.measurements} measurements, round trips {trips}"
    par = muca.parameters
    return Run(path.name, (par.p, par.q), par.dim, "multicanonical", curve, edges, density, at, books, muca.warnings)


def crossing(g2: np.ndarray, a: tuple[np.ndarray, np.ndarray], b: tuple[np.ndarray, np.ndarray]) -> str:
    """Where U_a = U_b (linear interpolation), with the error from the curves' errors."""
    difference = a[0] - b[0]
    signs = np.flatnonzero(np.sign(difference[:-1]) * np.sign(difference[1:]) < 0)
    if signs.size == 0:
        return "no crossing (U of the larger size " + ("above" if np.mean(difference) < 0 else "below") + " throughout)"
    found = []
    for i in signs:
        t = difference[i] / (difference[i] - difference[i + 1])
        at = g2[i] + t * (g2[i + 1] - g2[i])
        slope = (difference[i + 1] - difference[i]) / (g2[i + 1] - g2[i])
        sigma = math.hypot(a[1][i], b[1][i]) / abs(slope)
        value = a[0][i] + t * (a[0][i + 1] - a[0][i])
        tail = " (in the disordered tail: both near 0)" if abs(value) < TAIL_U else ""
        found.append(f"g2 = {fmt(at, sigma)} at U = {value:.3f}{tail}")
    return "; ".join(found)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", type=Path)
    parser.add_argument("--figure", type=Path, help="write U, chi_m and P(m) of every size here")
    args = parser.parse_args()
    runs: dict[tuple[int, int], list[Run]] = {}
    for path in sorted(args.folder.glob("*.h5")):
        run = read(path)
        runs.setdefault(run.kind, []).append(run)
    for kind, members in sorted(runs.items()):
        members.sort(key=lambda r: r.dim)
        n = h_type_count(*kind)
        print(f"\n== type {kind}: n_H = {n}; U = 0 for a Gaussian condensate, {2 / (n + 2):.3f} for a fixed length")
        maxima = []
        for run in members:
            c = run.curve
            assert c.condensate_susceptibility is not None and c.binder_cumulant is not None
            assert c.condensate is not None and c.condensate_error is not None
            assert c.condensate_susceptibility_error is not None and c.binder_cumulant_error is not None
            i = int(np.argmax(c.condensate_susceptibility))
            chi, chi_error = c.condensate_susceptibility[i], c.condensate_susceptibility_error[i]
            maxima.append((run.dim, chi, chi_error))
            print(f"N = {run.dim:3d} ({run.method}, {run.name}): {run.books}; chi_m max {fmt(chi, chi_error)} "
                  f"at g2 = {c.g2[i]:.4f}; U there {fmt(c.binder_cumulant[i], c.binder_cumulant_error[i])}, "
                  f"<m> {fmt(c.condensate[i], c.condensate_error[i])}; U at the ends "
                  f"{c.binder_cumulant[0]:.3f} (g2 = {c.g2[0]:g}) and {c.binder_cumulant[-1]:.3f} (g2 = {c.g2[-1]:g})")  # fmt: skip
            for message in run.warnings:
                print(f"   warning: {message}")
        for a, b in zip(members, members[1:]):
            ua = (a.curve.binder_cumulant, a.curve.binder_cumulant_error)
            ub = (np.interp(a.curve.g2, b.curve.g2, b.curve.binder_cumulant),  # type: ignore[arg-type]
                  np.interp(a.curve.g2, b.curve.g2, b.curve.binder_cumulant_error))  # type: ignore[arg-type]
            inside = (a.curve.g2 >= b.curve.g2[0]) & (a.curve.g2 <= b.curve.g2[-1])
            g2 = a.curve.g2[inside]
            print(f"U crossing N = {a.dim} / {b.dim}: "
                  f"{crossing(g2, (ua[0][inside], ua[1][inside]), (ub[0][inside], ub[1][inside]))}")  # type: ignore[index] # fmt: skip
        for (d1, x1, e1), (d2, x2, e2) in zip(maxima, maxima[1:]):
            slope = math.log(x2 / x1) / math.log(d2 / d1)
            error = math.hypot(e1 / x1, e2 / x2) / math.log(d2 / d1)
            print(f"ln chi_m,max / ln N between N = {d1} and {d2}: {fmt(slope, error)}")
        if args.figure is not None:
            figure(kind, members, args.figure if len(runs) == 1 else args.figure.with_name(
                f"{args.figure.stem}_{kind[0]}{kind[1]}{args.figure.suffix}"))  # fmt: skip


def figure(kind: tuple[int, int], members: list[Run], path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(13, 3.8), constrained_layout=True)
    for run in members:
        c = run.curve
        assert c.binder_cumulant is not None and c.binder_cumulant_error is not None
        assert c.condensate_susceptibility is not None and c.condensate_susceptibility_error is not None
        line = axes[0].plot(c.g2, c.binder_cumulant, label=f"N = {run.dim}")[0]
        axes[0].fill_between(c.g2, c.binder_cumulant - c.binder_cumulant_error,
                             c.binder_cumulant + c.binder_cumulant_error, color=line.get_color(), alpha=0.3)  # fmt: skip
        axes[1].plot(c.g2, c.condensate_susceptibility, color=line.get_color())
        axes[1].fill_between(c.g2, c.condensate_susceptibility - c.condensate_susceptibility_error,
                             c.condensate_susceptibility + c.condensate_susceptibility_error,
                             color=line.get_color(), alpha=0.3)  # fmt: skip
        axes[2].stairs(run.density, run.edges, color=line.get_color(), label=f"N = {run.dim}, g2 = {run.at:.3f}")
    axes[0].set(xlabel="$g_2$", ylabel="$U = 1 - n\\langle m^4\\rangle / ((n+2)\\langle m^2\\rangle^2)$")
    axes[1].set(xlabel="$g_2$", ylabel="$\\chi_m = N^2 (\\langle m^2\\rangle - \\langle m\\rangle^2)$")
    axes[2].set(xlabel="$m = |c|$", ylabel="$P(m)$ near the maximum of $\\chi_m$")
    axes[0].legend()
    axes[2].legend(fontsize=7)
    fig.suptitle(f"type {kind}: the condensate of the H-type matrices (g4 = 1)")
    fig.savefig(path, dpi=110)
    print(f"figure: {path}")


if __name__ == "__main__":
    main()
