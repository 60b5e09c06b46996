"""Coverage of the multicanonical errors at (1, 3), N = 8 or 10: many short runs against one long one.

    .venv/bin/python bench/muca_coverage_type13.py --dim 8 --runs 40 --sweeps 30000 --processes 10 [--windows 2]

The reference is one long run (``--reference-walkers`` walkers of
``--reference-sweeps`` sweeps, kept in ``--folder`` and reused); then
``--runs`` independent short runs (seeds 1 .. runs, alternately from the
identity and from random matrices, each of ``--walkers`` walkers per window
on one thread) each estimate, with its jackknife error: <Tr D^2>/N^2 and
chi at five couplings, the maximum of chi (where and how high), the
equal-height point, the latent gap and Delta F. The pull of a short run is
(x - x_ref) / sqrt(e^2 + e_ref^2). Printed per quantity and in all: the
fraction of |pull| < 1 and < 2 (0.68 and 0.95 for honest errors; Student's t
with the jackknife's degrees of freedom a little less) and the RMS pull (1;
much below 1 means errors far too pessimistic). Runs that found no second
peak (no equal-height point) are counted apart.
"""

from __future__ import annotations

import argparse
import json
import os
import time
import warnings
from concurrent.futures import ProcessPoolExecutor
from itertools import repeat
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import mvl  # noqa: E402

CASE = dict(p=1, q=3, g2_range=(-3.9, -3.5), g4=1.0)
GRID = (-3.75, -3.70, -3.68, -3.66, -3.60)


def estimates(result: mvl.MulticanonicalResult) -> dict[str, tuple[float, float]]:
    """Every quantity of the run as (value, error)."""
    n2 = float(result.parameters.dim) ** 2
    curve = result.reweighted_curve(GRID)
    out = {}
    for k, g2 in enumerate(GRID):
        out[f"<T2>/N^2 {g2}"] = (curve.trace_d2[k] / n2, curve.trace_d2_error[k] / n2)
        out[f"chi {g2}"] = (curve.susceptibility[k], curve.susceptibility_error[k])
    fine = result.reweighted_curve()
    if fine.peaks:
        peak = max(fine.peaks, key=lambda k: k.chi.mean)
        out["g2_pc"], out["chi_max"] = (peak.g2.mean, peak.g2.error), (peak.chi.mean, peak.chi.error)
    found = result.coexistence()
    if found is not None:
        out["g2 equal height"] = (found.g2.mean, found.g2.error)
        out["latent gap/N^2"] = (found.latent_gap.mean / n2, found.latent_gap.error / n2)
        out["Delta F"] = (found.barrier.mean, found.barrier.error)
    return {name: (float(v), float(e)) for name, (v, e) in out.items()}


def one_run(seed: int, dim: int, sweeps: int, walkers: int, windows: int, workers: int) -> dict[str, object]:
    began = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = mvl.run_multicanonical(**CASE, dim=dim, sweeps=sweeps, thermalization=1000, measure_every=10, seed=seed,
                                        walkers=walkers, windows=windows, workers=workers,
                                        start="identity" if seed % 2 else "random", progress=False)  # fmt: skip
    return {"seed": seed, "estimates": estimates(result), "round_trips": result.round_trips(),
            "units": int(result.units().count), "warned": sorted({type(w.message).__name__ for w in caught}),
            "wall": time.perf_counter() - began}  # fmt: skip


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--dim", type=int, default=8)
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--sweeps", type=int, default=30_000)
    parser.add_argument("--walkers", type=int, default=2)
    parser.add_argument("--windows", type=int, default=1)
    parser.add_argument("--processes", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--reference-sweeps", type=int, default=300_000)
    parser.add_argument("--reference-walkers", type=int, default=8)
    parser.add_argument("--folder", type=Path, default=None, help="default build/coverage_type13_N<dim>")
    args = parser.parse_args()
    args.folder = args.folder or Path(f"build/coverage_type13_N{args.dim}")
    args.folder.mkdir(parents=True, exist_ok=True)

    reference_file = args.folder / f"reference_{args.reference_walkers}x{args.reference_sweeps}.json"
    if not reference_file.exists():
        began = time.perf_counter()
        print(f"reference run: {args.reference_walkers} walkers x {args.reference_sweeps} sweeps ...", flush=True)
        reference = one_run(1_000_003, args.dim, args.reference_sweeps, args.reference_walkers, 1, args.reference_walkers)
        reference_file.write_text(json.dumps(reference))
        print(f"  done in {time.perf_counter() - began:.0f} s; round trips {reference['round_trips']}", flush=True)
    reference = json.loads(reference_file.read_text())

    runs_file = args.folder / f"runs_{args.windows}x{args.walkers}_{args.sweeps}.json"
    runs = json.loads(runs_file.read_text()) if runs_file.exists() else []
    missing = [s for s in range(1, args.runs + 1) if s not in {r["seed"] for r in runs}]
    began = time.perf_counter()
    with ProcessPoolExecutor(args.processes) as pool:
        for run in pool.map(one_run, missing, repeat(args.dim), repeat(args.sweeps), repeat(args.walkers), repeat(args.windows), repeat(1)):
            runs.append(run)
            runs_file.write_text(json.dumps(runs))
    print(f"{len(missing)} new short runs in {time.perf_counter() - began:.0f} s on {args.processes} processes; "
          f"{len(runs)} runs of {args.windows} window(s) x {args.walkers} walkers x {args.sweeps} sweeps")  # fmt: skip
    report(reference, runs[: args.runs])


def report(reference: dict, runs: list[dict]) -> None:
    ref = reference["estimates"]
    trips = np.array([sum(r["round_trips"]) / len(r["round_trips"]) for r in runs])
    print(f"reference: round trips per walker {reference['round_trips']}, {reference['units']} units")
    print(f"short runs: round trips per walker {trips.mean():.1f} (min {trips.min():.1f}), "
          f"units {np.mean([r['units'] for r in runs]):.1f}; runs that warned: "
          f"{sum(bool(r['warned']) for r in runs)} ({sorted({w for r in runs for w in r['warned']})})")  # fmt: skip
    print(f"{'quantity':<20}{'reference':>22}{'runs':>6}{'|p|<1':>7}{'|p|<2':>7}{'rms':>7}{'err/scatter':>13}")
    every = []
    for name, (value, error) in ref.items():
        found = [r["estimates"][name] for r in runs if name in r["estimates"]]
        if not found:
            continue
        x, e = np.array(found).T
        pulls = (x - value) / np.hypot(e, error)
        every.extend(pulls)
        scatter = float(np.std(x, ddof=1)) if x.size > 1 else float("nan")
        print(f"{name:<20}{mvl.analysis.format_with_error(value, error):>22}{x.size:>6}{np.mean(np.abs(pulls) < 1):>7.2f}"
              f"{np.mean(np.abs(pulls) < 2):>7.2f}{np.sqrt(np.mean(pulls**2)):>7.2f}{np.mean(e) / scatter:>13.2f}")  # fmt: skip
    every = np.abs(np.array(every))
    print(f"{'all':<20}{'':>22}{every.size:>6}{np.mean(every < 1):>7.2f}{np.mean(every < 2):>7.2f}"
          f"{np.sqrt(np.mean(every**2)):>7.2f}")  # fmt: skip


if __name__ == "__main__":
    main()
