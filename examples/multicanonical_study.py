"""Multicanonical runs across the first-order transitions of the multi-matrix types.

Run from the repository root with the project's interpreter:

    .venv/bin/python examples/multicanonical_study.py --case 13 --sizes 6 8 10
    .venv/bin/python examples/multicanonical_study.py --analyse-only

Every run is stored under build/multicanonical/ (one HDF5 file each, skipped
when present, so an interrupted study continues where it stopped); the
analysis prints one table per case (docs/validation/multicanonical.md):
g2_pc (maximum of chi) and chi_max, the equal-height point with the latent
gap and the barrier Delta F = ln(P_max / P_min), the round trips per walker
and the tunnelling time in sweeps, and the Schwinger-Dyson identity at the
reweighted points. Two walkers each, one per core; g4 = 1.

Replica exchange on the same interval (cases 10 and 13): the multicanonical
curve against it at every rung. Where a size was run from both starts, the
two curves against each other.
"""

from __future__ import annotations

import argparse
import time
import warnings
from pathlib import Path

import numpy as np

import mvl
from mvl.analysis import format_with_error as fmt
from mvl.multicanonical import TunnellingWarning, load_multicanonical, run_multicanonical, save_multicanonical

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT / "build" / "multicanonical"
SEED = 20261215

# Per case: type, the interval of g2 holding the transition, sweeps per walker
# by N (production), measurement interval.
CASES = {
    "13": dict(p=1, q=3, interval=(-3.9, -3.5), sweeps={6: 40_000, 8: 60_000, 10: 80_000, 12: 100_000}),
    "20": dict(p=2, q=0, interval=(-3.0, -2.6), sweeps={6: 40_000, 8: 60_000, 10: 80_000, 12: 100_000, 16: 120_000}),
    "11": dict(p=1, q=1, interval=(-2.6, -1.6), sweeps={6: 40_000, 8: 60_000, 10: 80_000, 12: 100_000, 16: 120_000}),
    "10": dict(p=1, q=0, interval=(-3.4, -3.0), sweeps={10: 60_000, 14: 80_000}),
    # The interval on which replica exchange made no round trip at N = 12 (the speed figure of docs/validation/index.md).
    "13wide": dict(p=1, q=3, interval=(-3.95, -3.45), sweeps={12: 800_000}),
    # Larger N on a narrower interval round the transition: a shorter range of Tr D^2 to cross.
    "13large": dict(p=1, q=3, interval=(-3.8, -3.55), sweeps={14: 200_000, 16: 240_000, 20: 300_000}),
}
# Replica exchange on the same interval, for the comparison at every rung: ladder and sizes per case.
TEMPERING = {
    "10": dict(ladder=np.linspace(-3.4, -3.0, 9), sizes=(10, 14)),
    "13": dict(ladder=np.linspace(-3.9, -3.5, 17), sizes=(6, 8, 10)),
}
# The grid on which the runs from the identity and from random matrices are compared.
COMPARISON_POINTS = 9
MEASURE_EVERY = 10


def path_of(case: str, dim: int, start: str, sampler: str = "metropolis") -> Path:
    return DATA / f"type{case}_N{dim}_{start}{'' if sampler == 'metropolis' else '_' + sampler}.h5"


def run(case: str, dim: int, start: str, sampler: str, sweeps: int | None) -> None:
    target = path_of(case, dim, start, sampler)
    if target.exists():
        return
    settings = CASES[case]
    began = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", TunnellingWarning)  # recorded in the result and printed by the analysis
        result = run_multicanonical(
            settings["p"], settings["q"], dim, settings["interval"], 1.0, sweeps=sweeps or settings["sweeps"][dim], thermalization=1000,
            measure_every=MEASURE_EVERY, seed=SEED + dim, walkers=2, start=start, sampler=sampler, progress=True,
            checkpoint=DATA / f"{target.stem}.state", resume=(DATA / f"{target.stem}.state").exists(),
        )  # fmt: skip
    if result.interrupted:
        raise SystemExit("interrupted; run again to continue from the checkpoint")
    save_multicanonical(result, target)
    (DATA / f"{target.stem}.state").unlink(missing_ok=True)
    print(f"{target.name}: {time.perf_counter() - began:.0f} s")


def analyse(case: str) -> None:
    settings = CASES[case]
    print(f"\n## type ({settings['p']}, {settings['q']}), g2 in {settings['interval']}, g4 = 1")
    print("| N | start | sampler | g2_pc | chi_max | g2 equal height | latent gap / N^2 | Delta F | round trips | "
          "sweeps per round trip | largest relative error of chi | SD max dev (sigma) | elapsed |")  # fmt: skip
    print("| --- " * 13 + "|")
    for path in sorted(DATA.glob(f"type{case}_N*.h5"), key=lambda p: (int(p.stem.split("_N")[1].split("_")[0]), p)):
        result = load_multicanonical(path)
        par = result.parameters
        curve = mvl.reweight(result)
        peak = max(curve.peaks, key=lambda peak: peak.chi.mean, default=None)
        coexistence = result.coexistence()
        trips = result.round_trips()
        per_trip = par.sweeps * par.walkers / max(sum(trips), 1)
        n = mvl.proposals_per_sweep(par.p, par.q, par.dim)
        deviations = []
        for g2 in np.linspace(*par.g2_range, 5):
            identity = result.observable(2 * g2 * result.trace_d2 + 4 * par.g4 * result.trace_d4, float(g2))
            deviations.append(abs(identity.mean - n) / identity.error)
        cells = [str(par.dim), par.start, par.sampler,
                 "-" if peak is None else fmt(peak.g2.mean, peak.g2.error),
                 "-" if peak is None else fmt(peak.chi.mean, peak.chi.error)]  # fmt: skip
        if coexistence is None:
            cells += ["no two peaks", "-", "-"]
        else:
            cells += [fmt(coexistence.g2.mean, coexistence.g2.error),
                      fmt(coexistence.latent_gap.mean / par.dim**2, coexistence.latent_gap.error / par.dim**2),
                      fmt(coexistence.barrier.mean, coexistence.barrier.error)]  # fmt: skip
        relative_chi = np.max(curve.susceptibility_error / curve.susceptibility)
        cells += [str(trips), f"{per_trip:.0f}", f"{100 * relative_chi:.1f} %", f"{max(deviations):.2f}",
                  f"{result.elapsed:.0f} s"]  # fmt: skip
        print("| " + " | ".join(cells) + " |")
        for warning in result.warnings:
            print(f"  warning: {warning}")


def against_tempering(case: str, dim: int) -> None:
    """The multicanonical curve against replica exchange at every rung of the same interval."""
    muca = path_of(case, dim, "identity")
    if not muca.exists():
        return
    settings, ladder = CASES[case], TEMPERING[case]["ladder"]
    target = DATA / f"tempering{case}_N{dim}.h5"
    if not target.exists():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", mvl.ExchangeWarning)  # recorded in the result and printed below
            tempering = mvl.run_tempering(settings["p"], settings["q"], dim, ladder, 1.0, sweeps=40_000,
                                          thermalization=2000, measure_every=10, seed=SEED + 100 + dim, workers=2,
                                          progress=False)  # fmt: skip
        mvl.save_tempering(tempering, target)
    tempering = mvl.load_tempering(target)
    result = load_multicanonical(muca)
    _, values, errors, _ = result.curve(ladder)
    n2 = float(dim) ** 2
    print(f"\n## type ({settings['p']}, {settings['q']}), N = {dim}: multicanonical against replica exchange")
    print(f"replica round trips: {tempering.round_trips}")
    for warning in tempering.warnings:
        print(f"  tempering warning: {warning}")
    print("| g2 | Tr D^2/N^2 (muca) | Tr D^2/N^2 (tempering) | chi (muca) | chi (tempering) | deviations (sigma) |")
    print("| --- | --- | --- | --- | --- | --- |")
    for k, chain in enumerate(tempering.chains):
        t2, chi = chain.estimate("trace_d2"), chain.estimate("susceptibility")
        ours = (values[0, k] / n2, errors[0, k] / n2, values[2, k] / n2, errors[2, k] / n2)
        dev2 = (ours[0] - t2.mean / n2) / np.hypot(ours[1], t2.error / n2)
        devchi = (ours[2] - chi.mean) / np.hypot(ours[3], chi.error)
        print(f"| {ladder[k]:.3f} | {fmt(ours[0], ours[1])} | {fmt(t2.mean / n2, t2.error / n2)} | "
              f"{fmt(ours[2], ours[3])} | {fmt(chi.mean, chi.error)} | {dev2:+.2f}, {devchi:+.2f} |")  # fmt: skip


def against_random_start(case: str, dim: int) -> None:
    """The runs from the identity and from random matrices at the same points of the interval."""
    paths = [path_of(case, dim, start) for start in ("identity", "random")]
    if not all(path.exists() for path in paths):
        return
    grid = np.linspace(*CASES[case]["interval"], COMPARISON_POINTS)
    (_, first, first_err, _), (_, second, second_err, _) = (load_multicanonical(path).curve(grid) for path in paths)
    deviations = (first - second) / np.hypot(first_err, second_err)
    print(f"type {case}, N = {dim}, identity against random start over {COMPARISON_POINTS} points: "
          f"largest |dev| {np.max(np.abs(deviations[0])):.2f} sigma (Tr D^2), "
          f"{np.max(np.abs(deviations[2])):.2f} sigma (chi); rms {np.sqrt(np.mean(deviations[[0, 2]] ** 2)):.2f}")


def figure_type13(runs: list[mvl.MulticanonicalResult], target: Path, g2_view: tuple[float, float] = (-3.8, -3.55),
                  lowest_density: float = 1e-3) -> None:  # fmt: skip
    """chi / N^2 against g2 over ``g2_view`` and P(Tr D^2 / N^2) down to
    ``lowest_density`` at the equal-height point (at the maximum of chi where
    there is none), one line per run."""
    from matplotlib.figure import Figure

    from mvl.multicanonical.canonical import distribution

    figure = Figure(figsize=(11.0, 4.0), layout="constrained")
    left, right = figure.subplots(1, 2)
    for result in runs:
        n2, label = float(result.parameters.dim) ** 2, f"N = {result.parameters.dim}"
        low, high = result.parameters.g2_range
        curve = mvl.reweight(result, np.linspace(max(low, g2_view[0]), min(high, g2_view[1]), 201))
        chi = curve.susceptibility / n2
        left.fill_between(curve.g2, chi - curve.susceptibility_error / n2, chi + curve.susceptibility_error / n2, alpha=0.3)
        left.plot(curve.g2, chi, lw=1.0, label=label)
        coexistence = result.coexistence()
        g2 = coexistence.g2.mean if coexistence is not None else curve.peaks[0].g2.mean
        edges = result.histogram_edges()
        density = distribution(result.samples(), g2, edges) * n2
        right.semilogy(0.5 * (edges[1:] + edges[:-1]) / n2, np.where(density > 0, density, np.nan), lw=1.2,
                       label=f"{label}, $g_2$ = {g2:.4f}")  # fmt: skip
    left.set_xlabel(r"$g_2$")
    left.set_ylabel(r"$\chi / N^2$")
    left.legend(fontsize=8)
    right.set_xlabel(r"$\mathrm{Tr}\,D^2 / N^2$")
    right.set_ylabel(r"$P(\mathrm{Tr}\,D^2 / N^2)$ at the equal-height point")
    right.set_ylim(lowest_density, 5.0)
    right.legend(fontsize=8, title="(one peak: at the maximum of chi)", title_fontsize=7)
    figure.suptitle("type (1, 3), g4 = 1: multicanonical runs from the identity", fontsize=10)
    figure.savefig(target, dpi=110)
    print(f"wrote {target}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", choices=sorted(CASES), action="append", help="which type (default: all)")
    parser.add_argument("--sizes", type=int, nargs="+", help="sizes N (default: all of the case)")
    parser.add_argument("--starts", nargs="+", default=["identity"], choices=["identity", "random"])
    parser.add_argument("--sampler", default="metropolis", choices=["metropolis", "hmc"])
    parser.add_argument("--sweeps", type=int, help="production sweeps per walker instead of the case's")
    parser.add_argument("--analyse-only", action="store_true")
    args = parser.parse_args()
    DATA.mkdir(parents=True, exist_ok=True)
    cases = args.case or sorted(CASES)
    if not args.analyse_only:
        for case in cases:
            for dim in args.sizes or sorted(CASES[case]["sweeps"]):
                for start in args.starts:
                    run(case, dim, start, args.sampler, args.sweeps)
    runs = sorted((load_multicanonical(path) for case in ("13", "13wide", "13large")
                   for path in DATA.glob(f"type{case}_N*_identity.h5")), key=lambda r: r.parameters.dim)  # fmt: skip
    if any(case.startswith("13") for case in cases) and runs:
        figure_type13(runs, ROOT / "docs" / "multicanonical_type13.png")
    for case in cases:
        analyse(case)
        for dim in sorted(CASES[case]["sweeps"]):
            against_random_start(case, dim)
        if case in TEMPERING:
            for dim in TEMPERING[case]["sizes"]:
                against_tempering(case, dim)


if __name__ == "__main__":
    main()
