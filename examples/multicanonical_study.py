"""Multicanonical runs across the first-order transitions of the multi-matrix types.

Run from the repository root with the project's interpreter:

    .venv/bin/python examples/multicanonical_study.py --case 13 --sizes 6 8 10
    .venv/bin/python examples/multicanonical_study.py --analyse-only

Every run is stored under build/multicanonical/ (one HDF5 file each, skipped
when present, so an interrupted study continues where it stopped); the
analysis prints one table per case (docs/validation.md, section 5):
g2_pc (maximum of chi) and chi_max, the equal-height point with the latent
gap and the barrier Delta F = ln(P_max / P_min), the round trips per walker
and the tunnelling time in sweeps, and the Schwinger-Dyson identity at the
reweighted points. Two walkers each, one per core; g4 = 1.

The bridge (case 10, type (1, 0)): a replica-exchange run on 9 rungs over
the same interval, and the multicanonical curve against it at every rung.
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
    # The interval on which replica exchange made no round trip at N = 12 (the speed figure of the README).
    "13wide": dict(p=1, q=3, interval=(-3.95, -3.45), sweeps={12: 150_000}),
}
MEASURE_EVERY = 10


def path_of(case: str, dim: int, start: str) -> Path:
    return DATA / f"type{case}_N{dim}_{start}.h5"


def run(case: str, dim: int, start: str) -> None:
    target = path_of(case, dim, start)
    if target.exists():
        return
    settings = CASES[case]
    began = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", TunnellingWarning)  # recorded in the result and printed by the analysis
        result = run_multicanonical(
            settings["p"], settings["q"], dim, settings["interval"], 1.0, sweeps=settings["sweeps"][dim], thermalization=1000,
            measure_every=MEASURE_EVERY, seed=SEED + dim, walkers=2, start=start, progress=True,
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
    print("| N | start | g2_pc | chi_max | g2 equal height | latent gap / N^2 | Delta F | round trips | "
          "sweeps per round trip | SD max dev (sigma) | elapsed |")  # fmt: skip
    print("| --- " * 11 + "|")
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
        cells = [str(par.dim), par.start,
                 "-" if peak is None else fmt(peak.g2.mean, peak.g2.error),
                 "-" if peak is None else fmt(peak.chi.mean, peak.chi.error)]  # fmt: skip
        if coexistence is None:
            cells += ["no two peaks", "-", "-"]
        else:
            cells += [fmt(coexistence.g2.mean, coexistence.g2.error),
                      fmt(coexistence.latent_gap.mean / par.dim**2, coexistence.latent_gap.error / par.dim**2),
                      fmt(coexistence.barrier.mean, coexistence.barrier.error)]  # fmt: skip
        cells += [str(trips), f"{per_trip:.0f}", f"{max(deviations):.2f}", f"{result.elapsed:.0f} s"]
        print("| " + " | ".join(cells) + " |")
        for warning in result.warnings:
            print(f"  warning: {warning}")


def bridge(dim: int) -> None:
    """Type (1, 0): the multicanonical run against replica exchange at every rung of [-3.4, -3.0]."""
    muca = path_of("10", dim, "identity")
    if not muca.exists():
        return
    target = DATA / f"tempering10_N{dim}.h5"
    ladder = np.linspace(-3.4, -3.0, 9)
    if not target.exists():
        tempering = mvl.run_tempering(1, 0, dim, ladder, 1.0, sweeps=40_000, thermalization=2000, measure_every=10,
                                      seed=SEED + 100 + dim, workers=2, progress=False)  # fmt: skip
        mvl.save_tempering(tempering, target)
    tempering = mvl.load_tempering(target)
    result = load_multicanonical(muca)
    _, values, errors, _ = result.curve(ladder)
    n2 = float(dim) ** 2
    print(f"\n## bridge: type (1, 0), N = {dim}: multicanonical against replica exchange")
    print("| g2 | Tr D^2/N^2 (muca) | Tr D^2/N^2 (tempering) | chi (muca) | chi (tempering) | deviations (sigma) |")
    print("| --- | --- | --- | --- | --- | --- |")
    for k, chain in enumerate(tempering.chains):
        t2, chi = chain.estimate("trace_d2"), chain.estimate("susceptibility")
        ours = (values[0, k] / n2, errors[0, k] / n2, values[2, k] / n2, errors[2, k] / n2)
        dev2 = (ours[0] - t2.mean / n2) / np.hypot(ours[1], t2.error / n2)
        devchi = (ours[2] - chi.mean) / np.hypot(ours[3], chi.error)
        print(f"| {ladder[k]:.2f} | {fmt(ours[0], ours[1])} | {fmt(t2.mean / n2, t2.error / n2)} | "
              f"{fmt(ours[2], ours[3])} | {fmt(chi.mean, chi.error)} | {dev2:+.2f}, {devchi:+.2f} |")  # fmt: skip


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", choices=sorted(CASES), action="append", help="which type (default: all)")
    parser.add_argument("--sizes", type=int, nargs="+", help="sizes N (default: all of the case)")
    parser.add_argument("--starts", nargs="+", default=["identity"], choices=["identity", "random"])
    parser.add_argument("--analyse-only", action="store_true")
    args = parser.parse_args()
    DATA.mkdir(parents=True, exist_ok=True)
    cases = args.case or sorted(CASES)
    if not args.analyse_only:
        for case in cases:
            for dim in args.sizes or sorted(CASES[case]["sweeps"]):
                for start in args.starts:
                    run(case, dim, start)
    for case in cases:
        analyse(case)
    if "10" in cases:
        for dim in sorted(CASES["10"]["sweeps"]):
            bridge(dim)


if __name__ == "__main__":
    main()
