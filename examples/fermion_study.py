"""Dirac ensembles with k flavours of complex fermions, weight exp(-S) |det' D|^k:
the spectral density of D near zero, the smallest |eigenvalue|, where the (1, 0)
transition goes, and the spectral dimension, from canonical fermionic chains
(the numbers and figures of docs/validation/fermions.md).

    .venv/bin/python examples/fermion_study.py build/fermions --jobs 4 \
        --figures docs/fermions_density.png docs/fermions_transition.png \
        --hmc-figure docs/fermions_hmc.png

Two sets of chains: FermionMetropolis chains (sampler="metropolis", given
explicitly: the reference comparison, the spectra, the spectral dimension and
the first scans), and HMC chains (the default sampler with fermions, whose
eigenvalue reflections cross the zeros of det D of (1, 0)): the (1, 0) scans
at k = 2, 4 to N = 16 and the (1, 3) scans at k = 0, 1, 2, two seeds a point,
with the spectra of (1, 0) at g2 = 0 (--hmc-only runs and reports only these).

Every chain is one job, its summary kept as JSON in the output directory
(named by its parameters), so that a second call reports without running
again. Seeds are fixed per job (printed with it). Each spectral case is run
from two seeds, whose scatter checks the errors.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import warnings
from concurrent.futures import ProcessPoolExecutor, as_completed
from pathlib import Path

import numpy as np

import mvl
from mvl import _engine
from mvl.fermions import fermion_structure

# the eigenvalue Monte Carlo of (1, 0) and (0, 1), the reference of the tests
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python" / "mvl"))
import eigenvalue_gas  # noqa: E402

G4 = 1.0
FLAVOURS = (0, 1, 2, 4)
# spectral cases: (type, N, g2), two seeds each
SPECTRAL = [((1, 0), n, 0.0) for n in (8, 12)] + [((0, 1), n, 0.0) for n in (8, 12)]
# the spectral dimension in both phases of (1, 0) at N = 12
PHASES = [((1, 0), 12, g2) for g2 in (-4.0, -2.5)]
# (1, 0) transition scans: g2 grids per k, around where N = 8 pilots put U = 1 - <m^4>/(3 <m^2>^2) between its ends
SCAN_SIZES = (8, 12, 16)
SCAN_G2 = {
    0: [-3.6, -3.4, -3.2, -3.0, -2.8],
    1: [-2.0, -1.75, -1.5, -1.25, -1.0, -0.75, -0.5, -0.25, 0.0],
    2: [-1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0],
    4: [-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0],
}
# eigenvalue Monte Carlo against fermionic chains: (type, N, k, g2, sector), as in the tests but 4 times longer
REFERENCE = [((1, 0), 6, 1, -0.5, None), ((1, 0), 8, 2, -0.5, 0), ((1, 0), 10, 1, -0.5, None),
             ((1, 0), 10, 2, -0.5, 0), ((0, 1), 6, 2, -0.5, None), ((0, 1), 8, 1, 0.0, None),
             ((0, 1), 10, 2, -0.5, None), ((0, 1), 10, 4, -0.5, None)]  # fmt: skip
# canonical chains at even k keep their sector (the eigenvalue Monte Carlo takes k = 2, 4 to N = 16 per sector)
SCAN_MAX_EVEN_K_SIZE = 12
SPECTRAL_SWEEPS = {8: 3000, 12: 2000}
# the eigenvalue Monte Carlo, cheap, goes on where the chains stop
GAS_G2 = {**SCAN_G2, 1: SCAN_G2[1] + [0.25, 0.5, 0.75, 1.0]}
SCAN_SWEEPS = {8: 4000, 12: 3000, 16: 2000}
# HMC scans, two seeds a point: (1, 0) at even k, whose sectors the reflections now mix, and (1, 3)
HMC_SEEDS = (1, 2)
HMC_10_G2 = [-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, 3.0]
HMC_10_SWEEPS = {8: 3000, 12: 2000, 16: 1000}
HMC_13_G2 = {0: [-4.0, -3.5, -3.0], 1: [-4.0, -3.0, -2.0, -1.0, 0.0], 2: [-4.0, -3.0, -2.0, -1.0, 0.0]}
HMC_13_SWEEPS = 800
# (1, 3) at N = 12 on both sides of the N = 8 transitions, one seed, 600 trajectories
HMC_13_LARGE_G2 = {1: [-3.0, -2.0], 2: [-1.0, 0.0]}
BINS = np.linspace(0.0, 3.0, 61)  # |mu| / sigma, sigma^2 = <Tr D^2> / side


def gas_sectors(n: int, k: int) -> tuple[int | None, ...]:
    """The sectors of the eigenvalue Monte Carlo's scans: None (reflections across the zeros of det D) at
    k < 2; at even k, whose chains keep their sector, the weight restricted to n_- = 0 and to n_- = N / 2."""
    return (None,) if k < 2 else (0, n // 2)


def job_name(job: dict) -> str:
    (p, q), n, g2, k, seed = job["pq"], job["dim"], job["g2"], job["k"], job["seed"]
    if job["kind"] in ("reference", "gas"):
        return f"{job['kind']}_{p}{q}_N{n}_g{g2:+.2f}_k{k}_sector{job['sector']}_s{seed}"
    return f"{job['kind']}_{p}{q}_N{n}_g{g2:+.2f}_k{k}_s{seed}"


def negative_eigenvalues_of_m(dirac) -> int:
    return int(np.count_nonzero(np.linalg.eigvalsh(_engine.get_matrices(dirac)[0]) < 0.0))


def run_reference(job: dict) -> dict:
    """The eigenvalue Monte Carlo and a fermionic chain of one case, <Tr D^2> of each."""
    warnings.simplefilter("ignore")
    pq, n, g2, k, seed, sector = job["pq"], job["dim"], job["g2"], job["k"], job["seed"], job["sector"]
    t2, t4, _, _ = eigenvalue_gas.sample(pq, n, g2, G4, k, walkers=200, thermalization=300, sweeps=2000, width=0.3,
                                         seed=seed, sector=sector)  # fmt: skip
    sectors: list[int] = []
    on_operator = (lambda d: sectors.append(negative_eigenvalues_of_m(d))) if tuple(pq) == (1, 0) else None
    r = mvl.run_chain(*pq, n, g2, G4, sweeps=job["sweeps"], thermalization=500, measure_every=2, scale=0.3,
                      seed=seed, start="random" if sector is None else "identity", fermions=k, sampler="metropolis",
                      on_operator=on_operator, progress=False)  # fmt: skip
    kept = np.ones(r.trace_d2.size, bool) if sector is None else np.array(sectors) == sector
    direct = mvl.gamma_method(r.trace_d2[kept])
    return {"job": job, "elapsed": r.elapsed, "reference": eigenvalue_gas.walker_mean(t2),
            "identity": eigenvalue_gas.walker_mean(2 * g2 * t2 + 4 * G4 * t4),
            "exact": mvl.proposals_per_sweep(*pq, n) + k * fermion_structure(*pq, n).rank,
            "chain": (direct.mean, direct.error), "kept": float(kept.mean()), "sectors": len(set(sectors))}


def walker_jackknife(function, rows: np.ndarray) -> tuple[float, float]:
    """function of the walkers' means of the columns of rows (walkers, columns), with a
    delete-one-walker jackknife error (the walkers are independent)."""
    w = rows.shape[0]
    full = function(rows.mean(0))
    leave_one_out = np.array([function((rows.sum(0) - rows[i]) / (w - 1)) for i in range(w)])
    return float(full), float(np.sqrt((w - 1) * np.mean((leave_one_out - leave_one_out.mean()) ** 2)))


def run_gas_scan(job: dict) -> dict:
    """(1, 0) by the eigenvalue Monte Carlo: <Tr D^2>/N^2, chi and U of m = |Tr M| / N, with reflections
    across the zeros of det D, or restricted to a sector."""
    n, g2, k, seed = job["dim"], job["g2"], job["k"], job["seed"]
    t2, _, c, negatives = eigenvalue_gas.sample((1, 0), n, g2, G4, k, walkers=job["walkers"], thermalization=500,
                                                sweeps=job["sweeps"], width=2.4 / n, seed=seed,
                                                sector=job["sector"])  # fmt: skip
    m = np.abs(c)
    rows = np.stack([t2.mean(0), (t2**2).mean(0), (m**2).mean(0), (m**4).mean(0)], axis=1)
    changes = np.count_nonzero(np.diff(negatives, axis=0), axis=0)
    return {"job": job, "elapsed": 0.0,
            "trace_d2": walker_jackknife(lambda x: x[0] / n**2, rows),
            "susceptibility": walker_jackknife(lambda x: (x[1] - x[0] ** 2) / n**2, rows),
            "binder_cumulant": walker_jackknife(lambda x: 1.0 - x[3] / (3.0 * x[2] ** 2), rows),
            "sector_changes": float(changes.mean()),
            "command": f"eigenvalue_gas.sample((1, 0), {n}, {g2}, {G4}, {k}, walkers={job['walkers']}, "
                       f"thermalization=500, sweeps={job['sweeps']}, width={2.4 / n:.3f}, seed={seed}, "
                       f"sector={job['sector']})"}  # fmt: skip


def run(job: dict) -> dict:
    """One chain; returns its summary (everything the report needs)."""
    if job["kind"] == "reference":
        return run_reference(job)
    if job["kind"] == "gas":
        return run_gas_scan(job)
    warnings.simplefilter("ignore")
    (p, q), n, g2, k, seed = job["pq"], job["dim"], job["g2"], job["k"], job["seed"]
    hmc = job["kind"].startswith("hmc")
    spectral = job["kind"] in ("spectra", "phase") or (hmc and (p, q) == (1, 0) and g2 == 0.0)
    sampler = "hmc" if hmc else "metropolis"
    # HMC from the random start tunes its step down by orders of magnitude first.
    # The chains of the validation page were run with the dense fermion force.
    scale, tune_interval = (0.05, 20) if hmc else (0.3, 10)
    sectors: list[int] = []
    on_operator = (lambda d: sectors.append(negative_eigenvalues_of_m(d))) if (p, q) == (1, 0) else None
    r = mvl.run_chain(p, q, n, g2, G4, sweeps=job["sweeps"], thermalization=500, measure_every=job["every"],
                      scale=scale, tune=True, tune_interval=tune_interval, seed=seed, start="random",
                      spectra=spectral, fermions=k, sampler=sampler, fermion_method="dense",
                      on_operator=on_operator, progress=False)  # fmt: skip
    out = {"job": job, "elapsed": r.elapsed, "sectors": sectors,
           "command": f"run_chain({p}, {q}, {n}, {g2}, {G4}, sweeps={job['sweeps']}, thermalization=500, "
                      f"measure_every={job['every']}, scale={scale}, tune=True, tune_interval={tune_interval}, "
                      f"seed={seed}, start='random', spectra={spectral}, fermions={k}, "
                      f"sampler={sampler!r}, fermion_method='dense')"}  # fmt: skip
    condensate = ("binder_cumulant", "condensate") if r.has_condensate else ()
    for name in ("trace_d2", "susceptibility", "acceptance") + condensate:
        e = r.estimate(name)
        out[name] = (e.mean, e.error)
    out["trace_d2_tau"] = mvl.gamma_method(r.trace_d2).tau_int
    out["trace_d2_series"] = r.trace_d2.tolist() if hmc else None  # for the histograms
    if r.fermion_sign is not None:
        out["sign"] = (float(np.mean(r.fermion_sign)), mvl.gamma_method(r.fermion_sign).error)
        s = r.signed_estimate("trace_d2")
        out["signed_trace_d2"] = (s.mean, s.error)
    if spectral:
        spectra = np.asarray(r.spectra)
        kernel = fermion_structure(p, q, n).kernel
        magnitudes = np.sort(np.abs(spectra), axis=1)[:, kernel:]  # the kernel-free part
        sigma = np.sqrt(np.mean(r.trace_d2) / spectra.shape[1])
        scaled = magnitudes / sigma
        blocks = np.array_split(np.arange(len(scaled)), 10)
        hist = np.array([np.histogram(scaled[b], BINS)[0] / (len(b) * spectra.shape[1] * np.diff(BINS)) for b in blocks])
        out["sigma"] = float(sigma)
        out["density"] = hist.mean(0).tolist()
        out["density_error"] = (hist.std(0, ddof=1) / np.sqrt(len(blocks))).tolist()
        out["smallest"] = scaled[:, 0].tolist()
        ds = mvl.spectral_dimension(spectra)
        out["ds_t"], out["ds"], out["ds_error"] = ds.t.tolist(), ds.value.tolist(), ds.error.tolist()
        out["ds_plateau"] = None if ds.plateau is None else [ds.plateau.value.mean, ds.plateau.value.error, ds.plateau.spread, ds.plateau.t_min, ds.plateau.t_max]
    return out


def hmc_jobs() -> list[dict]:
    out = []
    for n in SCAN_SIZES:
        for k in (2, 4):
            for i, g2 in enumerate(HMC_10_G2):
                for seed in HMC_SEEDS:
                    out.append({"kind": "hmc_scan", "pq": (1, 0), "dim": n, "g2": g2, "k": k,
                                "seed": 20_000 + 1000 * k + 10 * i + seed, "sweeps": HMC_10_SWEEPS[n], "every": 2})
    for k, grid in HMC_13_G2.items():
        for i, g2 in enumerate(grid):
            for seed in HMC_SEEDS:
                out.append({"kind": "hmc_scan", "pq": (1, 3), "dim": 8, "g2": g2, "k": k,
                            "seed": 30_000 + 1000 * k + 10 * i + seed, "sweeps": HMC_13_SWEEPS, "every": 1})
    for k, grid in HMC_13_LARGE_G2.items():
        for i, g2 in enumerate(grid):
            out.append({"kind": "hmc_scan", "pq": (1, 3), "dim": 12, "g2": g2, "k": k,
                        "seed": 40_000 + 1000 * k + 10 * i + 1, "sweeps": 600, "every": 1})
    return out


def jobs() -> list[dict]:
    out = hmc_jobs()
    for i, (pq, n, k, g2, sector) in enumerate(REFERENCE):
        out.append({"kind": "reference", "pq": pq, "dim": n, "g2": g2, "k": k, "seed": 900 + i, "sector": sector,
                    "sweeps": 12_000 if n < 10 else 6000, "every": 2})  # fmt: skip
    for pq, n, g2 in SPECTRAL:
        for k in FLAVOURS:
            for seed in (1, 2):
                out.append({"kind": "spectra", "pq": pq, "dim": n, "g2": g2, "k": k, "seed": 1000 * k + 10 * n + seed,
                            "sweeps": SPECTRAL_SWEEPS[n], "every": 5})  # fmt: skip
    for pq, n, g2 in PHASES:
        for k in (0, 1, 2):
            out.append({"kind": "phase", "pq": pq, "dim": n, "g2": g2, "k": k, "seed": 7000 + k, "sweeps": 2000,
                        "every": 5})  # fmt: skip
    for n in SCAN_SIZES:
        for k, grid in GAS_G2.items():
            for sector in gas_sectors(n, k):
                for i, g2 in enumerate(grid):
                    out.append({"kind": "gas", "pq": (1, 0), "dim": n, "g2": g2, "k": k, "seed": 8000 + 100 * k + i,
                                "sector": sector, "walkers": 32, "sweeps": 1500})  # fmt: skip
    for n in SCAN_SIZES:
        for k, grid in SCAN_G2.items():
            if n > SCAN_MAX_EVEN_K_SIZE and k >= 2:
                continue
            for i, g2 in enumerate(grid):
                out.append({"kind": "scan", "pq": (1, 0), "dim": n, "g2": g2, "k": k, "seed": 5000 + 100 * k + i,
                            "sweeps": SCAN_SWEEPS[n], "every": 2})  # fmt: skip
    return out


def cost(job: dict) -> float:
    """A rough cost, to start the longest chains first."""
    if job["kind"] == "hmc_scan":
        return job["sweeps"] * (40 * job["dim"] ** 3 if tuple(job["pq"]) == (1, 3) else job["dim"] ** 3.5)
    return job["dim"] ** 4 * job["sweeps"] * (1 if job["k"] and job["kind"] != "gas" else 0.05)


def load_or_run(directory: Path, workers: int, hmc_only: bool = False) -> list[dict]:
    directory.mkdir(parents=True, exist_ok=True)
    wanted = hmc_jobs() if hmc_only else jobs()
    todo = [j for j in wanted if not (directory / f"{job_name(j)}.json").exists()]
    # the largest first, so that the pool does not wait on one long chain at the end
    todo.sort(key=lambda j: -cost(j))
    with ProcessPoolExecutor(workers) as pool:
        for future in as_completed([pool.submit(run, j) for j in todo]):
            summary = future.result()
            (directory / f"{job_name(summary['job'])}.json").write_text(json.dumps(summary))
            print(f"{job_name(summary['job'])}: {summary['elapsed']:.0f} s", flush=True)
    return [json.loads((directory / f"{job_name(j)}.json").read_text()) for j in wanted]


def fmt(value: float, error: float) -> str:
    return mvl.analysis.format_with_error(value, error)


def smallest_summary(values: np.ndarray) -> tuple[float, float]:
    """<x_min> with a batch-means error from 10 blocks."""
    means = np.array([b.mean() for b in np.array_split(values, 10)])
    return float(means.mean()), float(means.std(ddof=1) / np.sqrt(means.size))


def tail_exponent(values: np.ndarray) -> float:
    """a in P(x) ~ x^a near 0: the slope of log F(x) - 1 over the lowest 0.2 % to 2 % of x."""
    x = np.sort(values)
    lo, hi = int(0.002 * x.size), int(0.02 * x.size)
    f = np.arange(1, x.size + 1)[lo:hi] / x.size
    return float(np.polyfit(np.log(x[lo:hi]), np.log(f), 1)[0] - 1.0)


def near_zero(r: dict) -> tuple[str, str]:
    """rho(x < 0.1) (the first two bins of BINS) and <x_min> of a chain with spectra, with their errors."""
    rho0 = (r["density"][0] + r["density"][1]) / 2, np.hypot(*r["density_error"][:2]) / 2
    return fmt(*rho0), fmt(*smallest_summary(np.array(r["smallest"])))


def counts(values: list[int]) -> str:
    """value:count of each value, ascending."""
    u, c = np.unique(values, return_counts=True)
    return " ".join(f"{a}:{b}" for a, b in zip(u, c))


def report_reference(results: list[dict]) -> None:
    print("\n== <Tr D^2>: eigenvalue Monte Carlo (200 walkers x 2000 sweeps) against the fermionic chain, g4 = 1")
    print("type N k g2 sector | reference | its identity (exact) | chain (fraction kept, sectors) | z")
    for r in results:
        j = r["job"]
        if j["kind"] != "reference":
            continue
        (m, e), (c, ce) = r["reference"], r["chain"]
        print(f"{tuple(j['pq'])} {j['dim']:2d} {j['k']} {j['g2']:+.1f} {j['sector']} | {fmt(m, e)} | "
              f"{fmt(*r['identity'])} ({r['exact']}) | {fmt(c, ce)} ({r['kept']:.3f}, {r['sectors']}) | "
              f"{(c - m) / np.hypot(e, ce):+.2f}   [seed {j['seed']}, {j['sweeps']} sweeps]")


def report_spectra(results: list[dict]) -> None:
    print("\n== Spectral density of D near 0 and the smallest |eigenvalue| (kernel left out), x = |mu| / sigma")
    print("type N k | seed: <Tr D^2> tau  | rho(x < 0.1) | a: rho ~ x^a | <x_min> | sectors / <sgn>")
    for pq, n, g2 in SPECTRAL:
        for k in FLAVOURS:
            pair = [r for r in results if r["job"]["kind"] == "spectra" and tuple(r["job"]["pq"]) == pq
                    and r["job"]["dim"] == n and r["job"]["k"] == k]  # fmt: skip
            for r in pair:
                extra = counts(r["sectors"]) if r["sectors"] else ""
                if "sign" in r:
                    extra += f" <sgn> {fmt(*r['sign'])}"
                rho0, smallest = near_zero(r)
                print(f"{pq} {n:2d} {k} | {r['job']['seed']:5d}: {fmt(*r['trace_d2'])} {r['trace_d2_tau']:.1f} | "
                      f"{rho0} | {tail_exponent(np.array(r['smallest'])):.2f} | {smallest} | {extra}")


def report_phases(results: list[dict]) -> None:
    print("\n== Spectral dimension: the plateau of d_s (mean, spread) or none; d_s at t = 1 / sigma^2")
    for r in results:
        if r["job"]["kind"] not in ("spectra", "phase") or tuple(r["job"]["pq"]) != (1, 0) or r["job"]["dim"] != 12:
            continue
        if r["job"]["kind"] == "spectra" and r["job"]["seed"] % 10 != 2 or r["job"]["k"] == 4:
            continue
        t, ds, err = np.array(r["ds_t"]), np.array(r["ds"]), np.array(r["ds_error"])
        i = int(np.argmin(np.abs(t - 1.0 / r["sigma"] ** 2)))
        print(f"(1, 0) N = 12 g2 = {r['job']['g2']:+.1f} k = {r['job']['k']}: plateau {r['ds_plateau']}, "
              f"d_s max {ds.max():.3f}, d_s({t[i]:.3g}) = {fmt(ds[i], err[i])}, U = {fmt(*r['binder_cumulant'])}")


def report_scan(results: list[dict], kind: str, row) -> None:
    """The (1, 0) scans of one kind ("scan": chains, "gas": the eigenvalue Monte Carlo), a block for each N,
    k and (for "gas") sector, a line ``row(summary)`` for each g2."""
    for n in SCAN_SIZES:
        for k in SCAN_G2:
            for sector in gas_sectors(n, k) if kind == "gas" else (None,):
                print(f"-- N = {n}, k = {k}" + (f", sector {sector}" if kind == "gas" else ""))
                for r in results:
                    j = r["job"]
                    if j["kind"] == kind and j["dim"] == n and j["k"] == k and j.get("sector") == sector:
                        print(f"  g2 {j['g2']:+.2f} seed {j['seed']}: {row(r)}")


def report_scans(results: list[dict]) -> None:
    print("\n== (1, 0) scans: <Tr D^2>/N^2, chi = var(Tr D^2)/N^2, U of the condensate, sectors visited, <sgn>")

    def row(r: dict) -> str:
        t2, n = r["trace_d2"], r["job"]["dim"]
        extra = f"sectors {len(set(r['sectors']))}" if r["sectors"] else ""
        if "sign" in r:
            extra += f" <sgn> {fmt(*r['sign'])}"
        return (f"{fmt(t2[0] / n**2, t2[1] / n**2)} chi {fmt(*r['susceptibility'])} "
                f"U {fmt(*r['binder_cumulant'])} {extra}")  # fmt: skip

    report_scan(results, "scan", row)


def report_gas(results: list[dict]) -> None:
    print("\n== (1, 0) by the eigenvalue Monte Carlo (32 walkers x 1500 sweeps; errors: jackknife over walkers)")
    print("   sector None: reflections cross the zeros of det D; a number: the weight restricted to that sector")
    report_scan(results, "gas", lambda r: f"{fmt(*r['trace_d2'])} chi {fmt(*r['susceptibility'])} "
                                          f"U {fmt(*r['binder_cumulant'])} sector changes per walker "
                                          f"{r['sector_changes']:.0f}")  # fmt: skip


def seed_mean(values: list[tuple[float, float]]) -> tuple[float, float]:
    """The mean of independent chains' estimates, with the error of their scatter (and at
    least the mean's own error, which two seeds estimate poorly; the only one for one chain)."""
    means, errors = np.array([v[0] for v in values]), np.array([v[1] for v in values])
    scatter = means.std(ddof=1) / np.sqrt(means.size) if means.size > 1 else 0.0
    return float(means.mean()), float(max(scatter, np.sqrt(np.sum(errors**2)) / means.size))


def hmc_rows(results: list[dict], pq: tuple[int, int], n: int, k: int) -> list[tuple[float, list[dict]]]:
    """The seeds of each g2 of one HMC scan, in the order of g2."""
    chains = [r for r in results if r["job"]["kind"] == "hmc_scan" and tuple(r["job"]["pq"]) == pq
              and r["job"]["dim"] == n and r["job"]["k"] == k]  # fmt: skip
    return [(g2, [r for r in chains if r["job"]["g2"] == g2]) for g2 in sorted({r["job"]["g2"] for r in chains})]


def report_hmc(results: list[dict]) -> None:
    print("\n== HMC scans (two seeds a point): <Tr D^2>/N^2, chi = var(Tr D^2)/N^2, U and <m> of the condensate;")
    print("   per seed and their mean (error: scatter of the seeds); (1, 0): sectors visited and sector changes")
    scans = [((1, 0), n, k) for n in SCAN_SIZES for k in (2, 4)] + [((1, 3), 8, k) for k in HMC_13_G2]
    scans += [((1, 3), 12, k) for k in HMC_13_LARGE_G2]
    for pq, n, k in scans:
        print(f"-- {pq}, N = {n}, k = {k}")
        for g2, seeds in hmc_rows(results, pq, n, k):
            scaled = [(r["trace_d2"][0] / n**2, r["trace_d2"][1] / n**2) for r in seeds]
            mean = {name: fmt(*seed_mean([r[name] for r in seeds]))
                    for name in ("susceptibility", "binder_cumulant", "condensate")}  # fmt: skip
            line = (f"  g2 {g2:+.2f}: Tr D^2/N^2 {fmt(*seed_mean(scaled))} chi {mean['susceptibility']} "
                    f"U {mean['binder_cumulant']} <m> {mean['condensate']} |")  # fmt: skip
            for r in seeds:
                line += (f" s{r['job']['seed']}: {fmt(*r['binder_cumulant'])}, tau {r['trace_d2_tau']:.1f}, "
                         f"acc {r['acceptance'][0]:.2f}")  # fmt: skip
                if r["sectors"]:
                    # n_- and N - n_- are one sector up to M -> -M; count changes of min(n_-, N - n_-)
                    imbalance = np.minimum(r["sectors"], n - np.array(r["sectors"]))
                    line += f", min(n_-, N - n_-) {counts(imbalance)}"
                    line += f" ({np.count_nonzero(np.diff(imbalance))} changes)"
                line += f", {r['elapsed']:.0f} s;"
            print(line)
    print("\n== (1, 0), g2 = 0, HMC: density of D at x = |mu| / sigma < 0.1, <x_min>, per seed")
    for n in SCAN_SIZES:
        for k in (2, 4):
            for r in (r for g2, seeds in hmc_rows(results, (1, 0), n, k) if g2 == 0.0 for r in seeds):
                rho0, smallest = near_zero(r)
                print(f"  N = {n:2d} k = {k} seed {r['job']['seed']}: <Tr D^2> {fmt(*r['trace_d2'])} rho(x < 0.1) "
                      f"{rho0} <x_min> {smallest} sectors {counts(r['sectors'])}")


def hmc_figure(results: list[dict], path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 4, figsize=(18, 4.0))
    styles = dict(zip(SCAN_SIZES, [":", "--", "-"]))
    for pq, n, k, colour in [((1, 0), n, k, c) for n in SCAN_SIZES for k, c in ((2, "C1"), (4, "C2"))] + [
        ((1, 3), 8, k, c) for k, c in ((0, "k"), (1, "C0"), (2, "C1"))
    ]:
        rows = hmc_rows(results, pq, n, k)
        if not rows:
            continue
        g2 = [g for g, _ in rows]
        for ax, name in zip(axes[:2] if pq == (1, 0) else axes[2:3], ("binder_cumulant", "susceptibility")):
            values = [seed_mean([r[name] for r in seeds]) for _, seeds in rows]
            ax.errorbar(g2, [v[0] for v in values], [v[1] for v in values], color=colour,
                        ls=styles[n] if pq == (1, 0) else "-", label=f"k = {k}, N = {n}")  # fmt: skip
    axes[0].set(xlabel="g2", ylabel="U of the condensate", title="(1, 0), HMC")
    axes[1].set(xlabel="g2", ylabel="chi = var(Tr D^2) / N^2", title="(1, 0), HMC")
    axes[2].set(xlabel="g2", ylabel="U of the condensate", title="(1, 3), N = 8, HMC")
    for g2, seeds in hmc_rows(results, (1, 0), 16, 2):
        series = np.concatenate([r["trace_d2_series"] for r in seeds]) / 16**2
        axes[3].hist(series, bins=40, density=True, histtype="step", label=f"g2 = {g2:+.1f}")
    axes[3].set(xlabel="Tr D^2 / N^2", ylabel="P", title="(1, 0), N = 16, k = 2, both seeds")
    for ax in axes:
        ax.legend(fontsize=6)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def figures(results: list[dict], density_path: str, transition_path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    centres = (BINS[1:] + BINS[:-1]) / 2
    fig, axes = plt.subplots(1, 3, figsize=(13, 3.8))
    for ax, pq in zip(axes[:2], [(1, 0), (0, 1)]):
        for k in FLAVOURS:
            r = next(r for r in results if r["job"]["kind"] == "spectra" and tuple(r["job"]["pq"]) == pq
                     and r["job"]["dim"] == 12 and r["job"]["k"] == k)  # fmt: skip
            ax.errorbar(centres, r["density"], r["density_error"], label=f"k = {k}", lw=1)
        ax.set(title=f"type {pq}, N = 12, g2 = 0", xlabel="|mu| / sigma", ylabel="density per eigenvalue", xlim=(0, 2))
        ax.legend()
    for k in FLAVOURS:
        r = next(r for r in results if r["job"]["kind"] == "spectra" and tuple(r["job"]["pq"]) == (1, 0)
                 and r["job"]["dim"] == 12 and r["job"]["k"] == k)  # fmt: skip
        axes[2].hist(r["smallest"], bins=40, density=True, histtype="step", label=f"k = {k}")
    axes[2].set(title="(1, 0), N = 12: smallest |mu| / sigma", xlabel="x_min", ylabel="P(x_min)")
    axes[2].legend()
    fig.tight_layout()
    fig.savefig(density_path, dpi=110)

    fig, axes = plt.subplots(1, 3, figsize=(15, 4.0))
    colours = dict(zip(SCAN_G2, ["k", "C0", "C1", "C2"]))
    styles = dict(zip(SCAN_SIZES, [":", "--", "-"]))

    def curve(ax, rows, name, label, **style):
        ax.errorbar([r["job"]["g2"] for r in rows], [r[name][0] for r in rows], [r[name][1] for r in rows],
                    label=label, **style)  # fmt: skip

    for k in SCAN_G2:
        for n in SCAN_SIZES:
            chains = [r for r in results if r["job"]["kind"] == "scan" and r["job"]["dim"] == n and r["job"]["k"] == k]
            if chains:
                curve(axes[0], chains, "binder_cumulant", f"k = {k}, N = {n}", color=colours[k], ls=styles[n])
            for sector in gas_sectors(n, k):
                gas = [r for r in results if r["job"]["kind"] == "gas" and r["job"]["dim"] == n and r["job"]["k"] == k
                       and r["job"]["sector"] == sector]  # fmt: skip
                label = f"k = {k}, N = {n}" + ("" if sector is None else f", sector {sector}")
                marker = {None: "", 0: "o"}.get(sector, "s")
                for ax, name in zip(axes[1:], ("binder_cumulant", "susceptibility")):
                    curve(ax, gas, name, label, color=colours[k], ls=styles[n], marker=marker, ms=3)
    axes[0].set(xlabel="g2", ylabel="U of the condensate", title="(1, 0), fermionic chains from random starts")
    axes[1].set(xlabel="g2", ylabel="U of the condensate", title="(1, 0), eigenvalue Monte Carlo")
    axes[2].set(xlabel="g2", ylabel="chi = var(Tr D^2) / N^2", title="(1, 0), eigenvalue Monte Carlo", yscale="log")
    axes[0].legend(fontsize=6, ncol=2)
    axes[2].legend(fontsize=5, ncol=2)
    fig.tight_layout()
    fig.savefig(transition_path, dpi=110)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("directory", type=Path)
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--figures", nargs=2, metavar=("DENSITY", "TRANSITION"))
    parser.add_argument("--hmc-figure", metavar="PATH", help="the figure of the HMC scans")
    parser.add_argument("--hmc-only", action="store_true", help="run and report only the HMC chains")
    args = parser.parse_args()
    results = load_or_run(args.directory, args.jobs, args.hmc_only)
    report_hmc(results)
    if args.hmc_figure:
        hmc_figure(results, args.hmc_figure)
    if args.hmc_only:
        return
    report_reference(results)
    report_spectra(results)
    report_phases(results)
    report_scans(results)
    report_gas(results)
    if args.figures:
        figures(results, *args.figures)


if __name__ == "__main__":
    main()
