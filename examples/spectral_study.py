"""Spectral observables of five Clifford types on both sides of their transitions.

Runs one tuned chain with recorded spectra for each of the types (1, 0),
(0, 1), (1, 1), (2, 0) and (1, 3) at N = 10, g4 = 1, and values of g2 on
the weak-coupling side of the jump of Tr D^2, just beyond it and deep
beyond it (for (0, 1), which has no jump, either side of the point
g2 = -4 sqrt 2 where its eigenvalue density splits in two). Prints a table of <Tr D^2>/N^2, <r~> and
the plateau of the spectral dimension, and writes the figures of
docs/validation/spectral_five_types.md:

    .venv/bin/python examples/spectral_study.py [OUT_DIR]   # default build/spectral_study
    .venv/bin/python examples/spectral_study.py --reuse      # analyse the saved chains again

The chains go to OUT_DIR/study.h5 and the PNG files to docs/.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np
from matplotlib.figure import Figure

import mvl
from mvl.analysis import format_with_error
from mvl.spectral import SpectralSummary, spectral_summary
from mvl.spectral.levels import REFERENCE_MEANS
from mvl.spectral.plots import plot_density, plot_heat_kernel

ROOT = Path(__file__).resolve().parents[1]
DIM = 10
# (p, q): g2 on the weak-coupling side, just beyond the jump of <Tr D^2> and
# deep beyond it. The jumps at N = 10 were located by short scans in steps of
# 0.5: between -3 and -3.5 for (1, 0), -2.5 and -3 for (2, 0), -3.5 and -4 for
# (1, 3); (1, 1) rises steeply between -1.5 and -2.5 without a clear jump.
# (0, 1) has no jump: its points lie on either side of g2 = -4 sqrt 2, where
# the eigenvalue density of L splits in two.
POINTS: dict[tuple[int, int], dict[float, str]] = {
    (1, 0): {-2.5: "weak", -3.5: "just beyond", -4.0: "deep"},
    (0, 1): {-2.0: "one cut", -7.0: "two cuts"},
    (1, 1): {-1.0: "weak", -2.5: "just beyond", -3.5: "deep"},
    (2, 0): {-2.0: "weak", -3.0: "just beyond", -3.5: "deep"},
    (1, 3): {-3.0: "weak", -4.0: "just beyond", -5.0: "deep"},
}
SWEEPS = {(1, 3): 60_000}  # eight matrices: a sweep costs about eight times more
DEFAULT_SWEEPS = 200_000
MEASURE_EVERY = 100


def run(out_dir: Path) -> list[mvl.ChainResult]:
    points = [
        mvl.ScanPoint(p, q, DIM, g2, 1.0, sweeps=SWEEPS.get((p, q), DEFAULT_SWEEPS))
        for (p, q), sides in POINTS.items()
        for g2 in sides
    ]
    outcome = mvl.scan(points, sweeps=DEFAULT_SWEEPS, thermalization=5000, measure_every=MEASURE_EVERY, tune=True,
                       tune_interval=50, spectra=True, seed=2016, max_workers=2)  # fmt: skip
    mvl.save_scan(outcome, out_dir / "study.h5")
    return outcome.completed()


def side(chain: mvl.ChainResult) -> str:
    return POINTS[(chain.parameters.p, chain.parameters.q)][chain.parameters.g2]


def table(chains: list[mvl.ChainResult], summaries: list[SpectralSummary]) -> None:
    print("| type | g2 | side | <Tr D^2>/N^2 | tau_int | <r~> | nearest | d_s plateau | t range | spread | max d_s |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    for chain, s in zip(chains, summaries):
        par = chain.parameters
        d2 = s.moments[2]  # tau_int in measurements of Tr D^2, one every MEASURE_EVERY sweeps
        ratio = s.spacing_ratio
        r = "-" if ratio is None else format_with_error(ratio.mean.mean, ratio.mean.error)
        plateau = s.dimension.plateau
        where = "-" if plateau is None else f"{plateau.t_min:.3g} .. {plateau.t_max:.3g}"
        value = "none" if plateau is None else format_with_error(plateau.value.mean, plateau.value.error)
        spread = "-" if plateau is None else f"{100 * plateau.spread:.1f} %"
        peak = int(np.argmax(s.dimension.value))
        top = format_with_error(s.dimension.value[peak], s.dimension.error[peak])
        print(f"| ({par.p}, {par.q}) | {par.g2:g} | {side(chain)} | {format_with_error(d2.mean / DIM**2, d2.error / DIM**2)}"
              f" | {d2.tau_int:.3g} | {r} | {'-' if ratio is None else ratio.nearest()} | {value} | {where} | {spread} | {top} |")  # fmt: skip


def figures(chains: list[mvl.ChainResult], summaries: list[SpectralSummary], docs: Path) -> None:
    """Per type: d_s and v_s at weak coupling (top row) and beyond the transition
    (bottom row); the densities; <r~> of every chain beside the references."""
    types = list(POINTS)
    dimension = Figure(figsize=(16.0, 6.6), layout="constrained")
    density = Figure(figsize=(16.0, 3.4), layout="constrained")
    dimension_axes, density_axes = dimension.subplots(2, len(types)), density.subplots(1, len(types))
    for chain, s in zip(chains, summaries):
        i = types.index((chain.parameters.p, chain.parameters.q))
        first = chain.parameters.g2 == max(POINTS[types[i]])
        label = f"$g_2$ = {chain.parameters.g2:g} ({side(chain)})"
        title = f"type {types[i]}, N = {DIM}" + ("" if first else ", beyond")
        plot_heat_kernel(s.dimension, s.variance, ax=dimension_axes[0 if first else 1, i], label=label, title=title)
        plot_density(s.density, ax=density_axes[i], label=label, title=f"type {types[i]}, N = {DIM}")
    for ax in dimension_axes.ravel():
        ax.legend(fontsize=6)
    dimension.savefig(docs / "spectral_dimension.png", dpi=100)
    density.savefig(docs / "spectral_density.png", dpi=100)

    ratio = Figure(figsize=(7.0, 4.2), layout="constrained")
    ax = ratio.add_subplot()
    for name, value in REFERENCE_MEANS.items():
        ax.axhline(value, color="grey", lw=0.8, ls=":")
        ax.text(len(types) - 0.45, value, f" {name}", va="center", fontsize=8)
    for chain, s in zip(chains, summaries):
        if s.spacing_ratio is None:
            continue
        kind = (chain.parameters.p, chain.parameters.q)
        order = sorted(POINTS[kind], reverse=True).index(chain.parameters.g2)
        ax.errorbar(types.index(kind) + 0.15 * (order - 1), s.spacing_ratio.mean.mean, yerr=s.spacing_ratio.mean.error,
                    marker="os^"[order], color=f"C{order}", capsize=3, ls="none")  # fmt: skip
        ax.annotate(f"{chain.parameters.g2:g}", (types.index(kind) + 0.15 * (order - 1), s.spacing_ratio.mean.mean),
                    textcoords="offset points", xytext=(3, -10), fontsize=6)  # fmt: skip
    ax.set_xticks(range(len(types)), [f"({p}, {q})" for p, q in types])
    ax.set_xlim(-0.5, len(types) - 0.1)
    ax.set_ylabel(r"$\langle\tilde r\rangle$ in one symmetry sector")
    ax.set_title(f"N = {DIM}, $g_4$ = 1; circles: weak coupling (or one cut), labels: $g_2$", fontsize=10)
    ratio.savefig(docs / "spectral_ratio.png", dpi=110)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", nargs="?", type=Path, default=ROOT / "build" / "spectral_study")
    parser.add_argument("--reuse", action="store_true", help="analyse OUT_DIR/study.h5 again instead of running")
    args = parser.parse_args()
    args.out_dir.mkdir(parents=True, exist_ok=True)
    chains = mvl.load_scan(args.out_dir / "study.h5").completed() if args.reuse else run(args.out_dir)
    summaries = [spectral_summary(chain) for chain in chains]
    table(chains, summaries)
    figures(chains, summaries, ROOT / "docs")


if __name__ == "__main__":
    main()
