"""Where the condensate of (1, 0) and (1, 3) melts with k flavours of complex
fermions, weight exp(-S) |det' D|^k, beyond the couplings of the scans of
fermion_study.py (the transition table of docs/validation/fermions.md, 7.9).

    .venv/bin/python examples/fermion_transitions.py build/fermion_transitions --jobs 5

Canonical HMC chains with the default fermion method (reflections and draws
of single eigenvalues for (1, 0); pseudofermions for (1, 3) at even k, the
dense force at k = 1), each point from two starts: the identity (ordered, all
eigenvalues of the H-type matrices on one side) and random matrices. Where
the two starts disagree beyond their errors, or P(Tr D^2) of either has two
peaks, the chains are slow between two states there: a first-order signal,
or a sector the chain cannot leave. Every chain is one job, its summary kept
as JSON in the output directory, so that a second call reports without
running again; seeds are fixed per job.
"""

from __future__ import annotations

import argparse
import json
import warnings
from concurrent.futures import ProcessPoolExecutor, as_completed
from pathlib import Path

import numpy as np

import mvl
from fermion_study import fmt, negative_eigenvalues_of_m, seed_mean

G4 = 1.0
STARTS = ("identity", "random")
THERMALIZATION = 300
# (type, k): {N: (g2 grid, measured trajectories)}
SCANS = {
    ((1, 0), 1): {n: ([-1.5, -1.0, -0.5, 0.0, 0.5, 1.0], t) for n, t in ((8, 3000), (12, 2000), (16, 1000))},
    ((1, 0), 2): {n: ([2.0, 3.0, 4.0, 5.0, 6.0, 8.0], t) for n, t in ((8, 3000), (12, 2000), (16, 1000))},
    ((1, 0), 4): {n: ([3.0, 4.0, 6.0, 8.0, 10.0, 12.0], t) for n, t in ((8, 3000), (12, 2000))},
    ((1, 3), 1): {12: ([-3.0, -2.5, -2.0, -1.5], 600)},
    ((1, 3), 2): {12: ([-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 2.0], 1200), 16: ([-0.5, 0.0, 0.5, 1.0, 2.0], 700)},
    ((1, 3), 4): {n: ([4.0, 6.0, 8.0, 10.0, 12.0, 16.0], t) for n, t in ((8, 1500), (12, 1000))},
}
HISTOGRAM_BINS = 30


def jobs() -> list[dict]:
    out = []
    for ((p, q), k), sizes in SCANS.items():
        for n, (grid, trajectories) in sizes.items():
            for i, g2 in enumerate(grid):
                for s, start in enumerate(STARTS):
                    out.append({"pq": (p, q), "dim": n, "k": k, "g2": g2, "start": start, "sweeps": trajectories,
                                "seed": 50_000 + 10_000 * q + 1000 * k + 100 * (n % 100 // 4) + 2 * i + s})  # fmt: skip
    return out


def job_name(job: dict) -> str:
    (p, q), n = job["pq"], job["dim"]
    return f"t{p}{q}_N{n}_k{job['k']}_g{job['g2']:+.2f}_{job['start']}.json"


def peaks(values: np.ndarray) -> int:
    """Maxima of the (smoothed) histogram of a series that reach a tenth of the largest and are
    separated from each other by a dip below 0.7 of the lower of the two."""
    counts, _ = np.histogram(values, HISTOGRAM_BINS)
    smooth = np.convolve(counts, np.ones(3) / 3, mode="same")
    found: list[float] = []  # heights of the maxima kept
    low = np.inf  # the lowest value since the last maximum kept
    for i, height in enumerate(smooth):
        low = min(low, height)
        left = smooth[i - 1] if i > 0 else -1.0
        right = smooth[i + 1] if i + 1 < len(smooth) else -1.0
        if height < 0.1 * smooth.max() or not (height > left and height >= right):
            continue
        if not found or low < 0.7 * min(found[-1], height):
            found.append(height)
        else:
            found[-1] = max(found[-1], height)
        low = height
    return len(found)


def run(job: dict) -> dict:
    """One chain; returns its summary."""
    warnings.simplefilter("ignore")
    (p, q), n, g2, k = job["pq"], job["dim"], job["g2"], job["k"]
    sectors: list[int] = []
    on_operator = (lambda d: sectors.append(negative_eigenvalues_of_m(d))) if (p, q) == (1, 0) else None
    r = mvl.run_chain(p, q, n, g2, G4, sweeps=job["sweeps"], thermalization=THERMALIZATION, measure_every=1,
                      seed=job["seed"], start=job["start"], fermions=k, on_operator=on_operator,
                      progress=False)  # fmt: skip
    out = {"job": job, "elapsed": r.elapsed, "sectors": sectors, "method": r.parameters.fermion_method,
           "command": f"run_chain({p}, {q}, {n}, {g2}, {G4}, sweeps={job['sweeps']}, "
                      f"thermalization={THERMALIZATION}, seed={job['seed']}, start={job['start']!r}, fermions={k})",
           "warnings": list(r.warnings), "peaks_trace_d2": peaks(r.trace_d2), "peaks_m": peaks(r.condensate)}  # fmt: skip
    for name in ("trace_d2", "susceptibility", "acceptance", "binder_cumulant", "condensate"):
        e = r.estimate(name)
        out[name] = (e.mean, e.error)
    out["trace_d2_tau"] = mvl.gamma_method(r.trace_d2).tau_int
    out["m_tau"] = mvl.gamma_method(r.condensate).tau_int
    return out


def load_or_run(directory: Path, workers: int) -> list[dict]:
    directory.mkdir(parents=True, exist_ok=True)
    results, todo = [], []
    for job in jobs():
        path = directory / job_name(job)
        if path.exists():
            results.append(json.loads(path.read_text()))
        else:
            todo.append(job)
    # the costliest first, so that the pool ends together
    todo.sort(key=lambda j: -(j["dim"] ** 3 * (4 if j["pq"] == (1, 3) else 1) * j["sweeps"]))
    with ProcessPoolExecutor(workers) as pool:
        futures = {pool.submit(run, job): job for job in todo}
        for future in as_completed(futures):
            out = future.result()
            (directory / job_name(out["job"])).write_text(json.dumps(out))
            print(f"done {job_name(out['job'])} in {out['elapsed']:.0f} s", flush=True)
            results.append(out)
    return results


def disagreement(a: tuple[float, float], b: tuple[float, float]) -> float:
    return abs(a[0] - b[0]) / max(np.hypot(a[1], b[1]), 1e-300)


def report(results: list[dict]) -> None:
    print("\n== per point: U of the condensate, <m>, <Tr D^2>/N^2, chi = var(Tr D^2)/N^2, from the identity | random start;")
    print("   z: the two starts' disagreement in <Tr D^2> (combined errors); peaks of P(Tr D^2), P(m); tau_int of m")
    for ((p, q), k), sizes in SCANS.items():
        for n, (grid, _) in sizes.items():
            print(f"-- ({p}, {q}), N = {n}, k = {k}")
            for g2 in grid:
                pair = {r["job"]["start"]: r for r in results if tuple(r["job"]["pq"]) == (p, q)
                        and r["job"]["dim"] == n and r["job"]["k"] == k and r["job"]["g2"] == g2}  # fmt: skip
                if len(pair) < 2:
                    continue
                a, b = pair["identity"], pair["random"]
                scaled = [(r["trace_d2"][0] / n**2, r["trace_d2"][1] / n**2) for r in (a, b)]
                line = (f"  g2 {g2:+6.2f}: U {fmt(*a['binder_cumulant'])} | {fmt(*b['binder_cumulant'])}  "
                        f"<m> {fmt(*a['condensate'])} | {fmt(*b['condensate'])}  "
                        f"Tr D^2/N^2 {fmt(*seed_mean(scaled))}  chi {fmt(*a['susceptibility'])} | "
                        f"{fmt(*b['susceptibility'])}  z {disagreement(a['trace_d2'], b['trace_d2']):.1f}  "
                        f"peaks {a['peaks_trace_d2']}{b['peaks_trace_d2']}, {a['peaks_m']}{b['peaks_m']}  "
                        f"tau_m {a['m_tau']:.0f}, {b['m_tau']:.0f}  {a['elapsed']:.0f}+{b['elapsed']:.0f} s")  # fmt: skip
                for r in (a, b):
                    if r["sectors"]:
                        imbalance = np.minimum(r["sectors"], n - np.array(r["sectors"]))
                        line += f"  [{r['job']['start'][0]}: min(n_-, N - n_-) {sorted(set(imbalance.tolist()))}, "
                        line += f"{np.count_nonzero(np.diff(imbalance))} changes]"
                print(line)
    methods = {(tuple(r["job"]["pq"]), r["job"]["k"]): r["method"] for r in results}
    print("\n== fermion methods:", ", ".join(f"{pq} k={k}: {m}" for (pq, k), m in sorted(methods.items())))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("directory", type=Path)
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    report(load_or_run(args.directory, args.jobs))


if __name__ == "__main__":
    main()
