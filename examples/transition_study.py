"""The first-order transition of type (1, 3) up to N = 24, type (2, 0) up to N = 40,
and the spectral geometry of the two coexisting phases.

The runs are those of ``bench/muca_target.py`` (one HDF5 file each, stopped
after a wall-clock budget; the commands are in docs/validation/multicanonical.md,
section 5.9), read from a folder:

    .venv/bin/python examples/transition_study.py build/transition

and analysed as a user would:

- per run: the maximum of chi, the equal-height point, the latent gap and
  Delta F, the walkers' round trips and the jackknife units;
- per size: the weighted mean of every independent run, and chi^2 of the
  runs about it (the test of the error bars by their scatter);
- g2_c from the equal-height points, fitted by g2_c + a / N^2 and by
  g2_c + a / N, each with its chi^2;
- the growth of Delta F and of the latent gap with N;
- the order: the smallest kurtosis <x^4> / <x^2>^2 of x = Tr D^2 - <Tr D^2>
  over the interval, which tends to 1 (two sharp peaks of equal weight) at
  a first-order transition and stays near 3 (one Gaussian peak) through a
  crossover;
- d_s(t) of the ordered and the disordered phase at the equal-height point,
  in a figure (``--figure``);
- chi / N^2 and P(Tr D^2) at coexistence of one run per size (``--curves``).
"""

from __future__ import annotations

import argparse
import warnings
from collections import defaultdict
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import mvl
from mvl.analysis import format_with_error as fmt
from mvl.multicanonical import TunnellingWarning, load_multicanonical
from multicanonical_study import figure_type13

ROOT = Path(__file__).resolve().parents[1]
# The smallest size whose equal-height point enters the fits of g2_c.
FIT_FROM = 8


@dataclass
class Run:
    """One run's answers: each quantity as (mean, error), None where the run has none."""

    name: str
    type: tuple[int, int]
    dim: int
    start: str
    walkers: int
    trajectories: int
    round_trips: list[int]
    units: int
    g2_pc: tuple[float, float] | None
    chi_max: tuple[float, float] | None
    equal_height: tuple[float, float] | None
    latent_gap: tuple[float, float] | None
    barrier: tuple[float, float] | None
    kurtosis: tuple[float, float]
    kurtosis_at: float
    warned: bool
    elapsed: float


def read(path: Path) -> tuple[Run, mvl.MulticanonicalResult]:
    result = load_multicanonical(path)
    par, n2 = result.parameters, float(result.parameters.dim) ** 2
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", TunnellingWarning)
        curve = result.reweighted_curve()
        found = result.coexistence()
    peak = max(curve.peaks, key=lambda k: k.chi.mean, default=None)
    kurtosis, kurtosis_at = smallest_kurtosis(result)
    run = Run(
        name=path.stem, type=(par.p, par.q), dim=par.dim, start=par.start, walkers=par.walkers,
        trajectories=result.measurements * par.measure_every, round_trips=result.round_trips(),
        units=int(result.units().count),
        g2_pc=None if peak is None else (peak.g2.mean, peak.g2.error),
        chi_max=None if peak is None else (peak.chi.mean, peak.chi.error),
        equal_height=None if found is None else (found.g2.mean, found.g2.error),
        latent_gap=None if found is None else (found.latent_gap.mean / n2, found.latent_gap.error / n2),
        barrier=None if found is None else (found.barrier.mean, found.barrier.error),
        kurtosis=kurtosis, kurtosis_at=kurtosis_at,
        warned=bool(caught) or bool(result.warnings), elapsed=result.elapsed,
    )  # fmt: skip
    return run, result


def smallest_kurtosis(result: mvl.MulticanonicalResult, points: int = 201) -> tuple[tuple[float, float], float]:
    """The smallest reweighted kurtosis of Tr D^2 over the interval, with its
    jackknife error over the run's units, and the g2 where it lies.

    The central moments come from raw moments of y = (Tr D^2 - c) / s about
    a fixed centre c and scale s, mu_2 = m_2 - m_1^2 and
    mu_4 = m_4 - 4 m_1 m_3 + 6 m_1^2 m_2 - 3 m_1^4, each leave-one-unit-out
    replica from the unit sums of the weighted powers (one W: the replicas
    keep the run's factors)."""
    samples, units = result.samples(), result.units()
    if samples.pieces:
        raise ValueError("the kurtosis here takes runs of one window")
    grid = np.linspace(*result.parameters.g2_range, points)
    y = (samples.t2 - samples.t2.mean()) / samples.t2.std()
    used = units.ids >= 0
    values = np.empty((units.count + 1, points))
    for k, g2 in enumerate(grid):
        log_w = samples.log_factors(float(g2))
        w = np.exp(log_w - log_w.max())
        parts = [w * y**power for power in range(5)]
        total = np.array([part.sum() for part in parts])
        per_unit = np.stack([np.bincount(units.ids[used], weights=part[used], minlength=units.count)
                             for part in parts], axis=1)  # fmt: skip
        sums = np.vstack([total, total - per_unit])
        m1, m2, m3, m4 = (sums[:, power] / sums[:, 0] for power in range(1, 5))
        values[:, k] = (m4 - 4 * m1 * m3 + 6 * m1**2 * m2 - 3 * m1**4) / (m2 - m1**2) ** 2
    smallest = values.min(axis=1)
    replicas = smallest[1:]
    error = float(np.sqrt((replicas.size - 1) / replicas.size * np.sum((replicas - replicas.mean()) ** 2)))
    return (float(smallest[0]), error), float(grid[np.argmin(values[0])])


def cell(value: tuple[float, float] | None) -> str:
    return "-" if value is None else fmt(*value)


def weighted_mean(values: list[tuple[float, float]]) -> tuple[float, float, float, int]:
    """The inverse-variance mean of independent estimates, its error, and chi^2 of the estimates about it."""
    mean, error = np.array(values).T
    weight = 1.0 / error**2
    centre = float(np.sum(weight * mean) / np.sum(weight))
    return centre, float(np.sum(weight) ** -0.5), float(np.sum(weight * (mean - centre) ** 2)), len(values) - 1


def linear_fit(x: np.ndarray, y: np.ndarray, sigma: np.ndarray) -> tuple[np.ndarray, np.ndarray, float, int]:
    """Weighted least squares of y = c_0 + c_1 x: coefficients, their errors, chi^2 and degrees of freedom."""
    design = np.stack([np.ones_like(x), x], axis=1) / sigma[:, None]
    coefficients, *_ = np.linalg.lstsq(design, y / sigma, rcond=None)
    covariance = np.linalg.inv(design.T @ design)
    chi2 = float(np.sum(((y - np.stack([np.ones_like(x), x], axis=1) @ coefficients) / sigma) ** 2))
    return coefficients, np.sqrt(np.diag(covariance)), chi2, x.size - 2


def print_runs(runs: list[Run]) -> None:
    print("| run | type | N | start | walkers | trajectories per walker | round trips | units | g2_pc | chi_max | "
          "chi_max / N^2 | smallest kurtosis (at g2) | equal height | latent gap / N^2 | Delta F | wall |")  # fmt: skip
    print("| --- " * 16 + "|")
    for r in runs:
        per_n2 = None if r.chi_max is None else (r.chi_max[0] / r.dim**2, r.chi_max[1] / r.dim**2)
        print(f"| {r.name} | {r.type} | {r.dim} | {r.start} | {r.walkers} | {r.trajectories} | {r.round_trips} | "
              f"{r.units}{' (warned)' if r.warned else ''} | {cell(r.g2_pc)} | {cell(r.chi_max)} | {cell(per_n2)} | "
              f"{cell(r.kurtosis)} ({r.kurtosis_at:.4f}) | "
              f"{cell(r.equal_height)} | {cell(r.latent_gap)} | {cell(r.barrier)} | {r.elapsed:.0f} s |")  # fmt: skip


QUANTITIES = ("g2_pc", "chi_max", "kurtosis", "equal_height", "latent_gap", "barrier")


def combine(runs: list[Run]) -> dict[int, dict[str, tuple[float, float, float, int]]]:
    """Per size, each quantity's weighted mean over the runs that have it, with chi^2 and dof of their scatter."""
    by_size: dict[int, list[Run]] = defaultdict(list)
    for r in runs:
        by_size[r.dim].append(r)
    combined: dict[int, dict[str, tuple[float, float, float, int]]] = {}
    for dim, group in sorted(by_size.items()):
        combined[dim] = {}
        for name in QUANTITIES:
            values = [getattr(r, name) for r in group if getattr(r, name) is not None]
            if values:
                combined[dim][name] = weighted_mean(values)
    return combined


def print_combined(combined: dict[int, dict[str, tuple[float, float, float, int]]]) -> None:
    print("\nper size, the weighted mean of the independent runs (chi^2 / dof of their scatter about it):")
    print("| N | " + " | ".join(QUANTITIES) + " |")
    print("| --- " * (len(QUANTITIES) + 1) + "|")
    for dim, row in combined.items():
        cells = []
        for name in QUANTITIES:
            if name not in row:
                cells.append("-")
                continue
            mean, error, chi2, dof = row[name]
            cells.append(fmt(mean, error) + (f" ({chi2:.1f} / {dof})" if dof else ""))
        print(f"| {dim} | " + " | ".join(cells) + " |")


def scaled(entry: tuple[float, float, float, int]) -> tuple[float, float]:
    """A combined value with its error scaled up by sqrt(chi^2 / dof) where the runs scatter more than their errors say."""
    mean, error, chi2, dof = entry
    return mean, error * max(1.0, np.sqrt(chi2 / dof)) if dof else error


def print_fits(combined: dict[int, dict[str, tuple[float, float, float, int]]]) -> None:
    sizes = np.array([d for d, row in combined.items() if "equal_height" in row and d >= FIT_FROM], dtype=float)
    if sizes.size < 3:
        return
    g2, g2_err = np.array([scaled(combined[int(d)]["equal_height"]) for d in sizes]).T
    print(f"\nfits of the equal-height points, N = {', '.join(str(int(d)) for d in sizes)} (errors of sizes with "
          f"several runs scaled by sqrt(chi^2 / dof) of their scatter where it exceeds 1):")  # fmt: skip
    for label, x in (("g2_c + a / N^2", sizes**-2.0), ("g2_c + a / N", sizes**-1.0)):
        for first in (0, 1, 2):  # all sizes, then without the smallest, then the two smallest
            if sizes.size - first < 3:  # a line through two points has no chi^2 to judge it by
                continue
            (c0, c1), (e0, e1), chi2, dof = linear_fit(x[first:], g2[first:], g2_err[first:])
            print(f"  {label}, N >= {int(sizes[first])}: g2_c = {fmt(c0, e0)}, a = {fmt(c1, e1)}, chi^2 = {chi2:.2f} "
                  f"for {dof} degrees of freedom")  # fmt: skip
    for name, label in (("barrier", "Delta F"), ("latent_gap", "latent gap / N^2")):
        have = np.array([d for d in sizes if name in combined[int(d)]])
        if have.size < 3:
            continue
        value, error = np.array([scaled(combined[int(d)][name]) for d in have]).T
        (c0, c1), (e0, e1), chi2, dof = linear_fit(np.log(have), np.log(value), error / value)
        print(f"  {label} = A N^alpha: alpha = {fmt(c1, e1)}, chi^2 = {chi2:.2f} for {dof} degrees of freedom")
        (c0, c1), (e0, e1), chi2, dof = linear_fit(have**2.0, value, error)
        print(f"  {label} = a + b N^2: a = {fmt(c0, e0)}, b = {fmt(c1, e1)}, chi^2 = {chi2:.2f} for {dof} dof")
        (c0, c1), (e0, e1), chi2, dof = linear_fit(have**-2.0, value, error)
        print(f"  {label} = a + b / N^2: a = {fmt(c0, e0)}, b = {fmt(c1, e1)}, chi^2 = {chi2:.2f} for {dof} dof")


def print_phases(results: list[mvl.MulticanonicalResult]) -> None:
    for result in results:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", TunnellingWarning)
            phases = result.heat_kernel_by_phase()
        print(f"\nN = {result.parameters.dim}: d_s(t) at the equal-height point g2 = {phases.g2:.5f}, split at "
              f"Tr D^2 / N^2 = {phases.valley / result.parameters.dim**2:.4f}; P(ordered) = "
              f"{fmt(phases.ordered.probability.mean, phases.ordered.probability.error)}")  # fmt: skip
        print("| t | d_s ordered | d_s disordered | v_s ordered | v_s disordered |")
        print("| --- | --- | --- | --- | --- |")
        for i, t in enumerate(phases.ordered.t):
            cells = [fmt(getattr(phase, curve).value[i], getattr(phase, curve).error[i])
                     for curve in ("spectral_dimension", "spectral_variance")
                     for phase in (phases.ordered, phases.disordered)]  # fmt: skip
            print(f"| {t:.3g} | " + " | ".join(cells[k] for k in (0, 1, 2, 3)) + " |")


def figure_phases(results: list[mvl.MulticanonicalResult], target: Path) -> None:
    """d_s(t) and v_s(t) of both phases at coexistence, one line style per size."""
    from matplotlib.figure import Figure

    figure = Figure(figsize=(11.0, 4.0), layout="constrained")
    axes = figure.subplots(1, 2)
    styles = ("--", "-", ":", "-.")
    for result, style in zip(sorted(results, key=lambda r: r.parameters.dim), styles):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", TunnellingWarning)
            phases = result.heat_kernel_by_phase()
        for phase, colour in ((phases.ordered, "C3"), (phases.disordered, "C0")):
            for axis, curve in zip(axes, (phase.spectral_dimension, phase.spectral_variance)):
                axis.fill_between(curve.t, curve.value - curve.error, curve.value + curve.error, color=colour, alpha=0.3)
                axis.semilogx(curve.t, curve.value, style, color=colour, lw=1.2,
                              label=f"N = {result.parameters.dim}, {phase.phase}")  # fmt: skip
    for axis, label in zip(axes, (r"$d_s(t)$", r"$v_s(t)$")):
        axis.set_xlabel(r"$t$")
        axis.set_ylabel(label)
        axis.legend(fontsize=8)
    figure.suptitle("type (1, 3), g4 = 1: the two phases at the equal-height point", fontsize=10)
    figure.savefig(target, dpi=110)
    print(f"wrote {target}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", type=Path, help="the folder of the runs' HDF5 files")
    parser.add_argument("--figure", type=Path, help="write the figure of d_s and v_s of both phases here")
    parser.add_argument("--curves", type=Path, help="write the figure of the (1, 3) curves, one run per size, here")
    args = parser.parse_args()
    runs, heat_kernels = defaultdict(list), []
    best: dict[int, tuple[int, mvl.MulticanonicalResult]] = {}  # per (1, 3) size: the identity run with most round trips
    for path in sorted(args.folder.glob("*.h5")):
        run, result = read(path)
        runs[run.type].append(run)
        if result.heat_kernel is not None and run.equal_height is not None:
            heat_kernels.append(result)
        if run.type == (1, 3) and run.start == "identity" and sum(run.round_trips) > best.get(run.dim, (-1,))[0]:
            best[run.dim] = (sum(run.round_trips), result)
    for kind, group in sorted(runs.items()):
        group.sort(key=lambda r: (r.dim, r.name))
        print(f"\n## type {kind}")
        print_runs(group)
        combined = combine(group)
        print_combined(combined)
        print_fits(combined)
    print_phases(heat_kernels)
    if args.figure is not None and heat_kernels:
        figure_phases(heat_kernels, args.figure)
    if args.curves is not None and best:
        figure_type13([result for _, (_, result) in sorted(best.items())], args.curves, (-3.70, -3.62), 1e-8)


if __name__ == "__main__":
    main()
