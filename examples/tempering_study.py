"""Replica exchange across the transitions of types (1, 0) and (2, 0).

Run from the repository root with the project's interpreter:

    .venv/bin/python examples/tempering_study.py              # run what is missing, then analyse
    .venv/bin/python examples/tempering_study.py --analyse-only

Every run is stored under build/tempering/ (one HDF5 file each, skipped
when present, so an interrupted study continues where it stopped); the
analysis prints the tables of docs/validation/tempering.md, and writes its
figures into docs/.

1. Type (1, 0), g4 = 1, N = 6 ... 16: one ladder over g2 in [-3.9, -2.5]
   (coarse on both sides, dense in the transition window), reweighted
   (MBAR) into chi = var(Tr D^2)/N^2 with jackknife bands; the maxima of
   chi, their finite-size scaling and the large-N limit of examples/large_n_type10.py.
2. Checks at every rung: the Schwinger-Dyson identity
   <2 g2 Tr D^2 + 4 g4 Tr D^4> = n N^2 - n_L; a second run started from
   random matrices; independent single chains at g2 = -2.5; round trips;
   a denser ladder at N = 12.
3. Type (2, 0), N = 6, 8, 10: a coarse ladder to find the peak of chi, then
   a dense one around it.
4. Speed at N = 10: the cost of the curve on 16 rungs over [-3.9, -2.9],
   effective samples per second against single chains at the slowest rung,
   two workers against one.

Type (1, 0) runs make one sweep of eigenvalue moves after every sweep (the
default of mvl.run_tempering for the one-matrix types).
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import time
import warnings
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
from matplotlib.figure import Figure

import _mvl
import mvl
from mvl import _engine
from mvl.analysis import format_with_error as fmt

import large_n_type10 as large_n

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT / "build" / "tempering"
DOCS = ROOT / "docs"
SEED = 20261214
WORKERS = 2
MEASURE_EVERY = 10
THERMALIZATION = 2000

# Type (1, 0): rungs every 0.1 on both sides, every 0.025 where chi peaks.
TYPE10_LADDER = np.round(np.concatenate([np.arange(-3.9, -3.46, 0.1), np.arange(-3.45, -3.04, 0.025),
                                         np.arange(-3.0, -2.49, 0.1)]), 4)  # fmt: skip
TYPE10_DIMS = [6, 8, 10, 12, 14, 16, 20, 24]
TYPE10_SWEEPS = {6: 40_000, 8: 40_000, 10: 40_000, 12: 40_000, 14: 30_000, 16: 30_000, 20: 30_000, 24: 20_000}
RANDOM_START_SWEEPS = 10_000
# The same at N = 12 with rungs every 0.025 from -3.45 up to -2.7, where
# replicas of the broken phase are still metastable.
DENSE_LADDER = np.round(np.concatenate([np.arange(-3.9, -3.46, 0.1), np.arange(-3.45, -2.69, 0.025), [-2.6, -2.5]]), 4)
DENSE_DIM, DENSE_SWEEPS = 12, 20_000
# Narrow ladders across the symmetric-edge peak, which at N >= 16 is
# narrower than the main ladder's spacing: rungs every 0.01 on -3.26 ... -3.14.
PEAK_LADDER = np.round(np.arange(-3.26, -3.1399, 0.01), 4)
PEAK_DIMS, PEAK_SWEEPS = [16, 20, 24], 20_000
PEAK_GRID = np.linspace(-3.26, -3.14, 241)
DISORDERED_G2 = -2.5  # where single chains decorrelate: the independent check
GRID = np.linspace(-3.9, -2.5, 281)
SCALING_MIN_DIM = 10  # below, that peak has not separated from the one at smaller g2
PROMINENCE = 0.05  # of the highest chi: keeps the shoulder peaks, drops jackknife-size wiggles

# Type (2, 0): a coarse ladder at N = 8, then dense ladders of step 0.05
# reaching 0.5 either side of its highest chi.
TYPE20_COARSE = np.round(np.linspace(-6.0, -1.0, 21), 4)
TYPE20_COARSE_SWEEPS = 10_000
TYPE20_DIMS = [6, 8, 10]
TYPE20_SWEEPS = 40_000

# Large N: crossing of the symmetric and broken saddle points for M eigenvalues.
LARGE_N_M = [60, 80, 100, 120]
BRANCHES_M = 100

# Speed: the N = 10 curve over [-3.9, -2.9] on 16 rungs, on one and on two
# workers, measured every second sweep; single chains at its slowest rung.
SPEED_LADDER = np.round(np.linspace(-3.9, -2.9, 16), 4)
SPEED_SWEEPS = 40_000
SPEED_MEASURE_EVERY = 2


def stored(path: Path, run: Callable[[], Any], load: Callable[[Path], Any], save: Callable[[Any, Path], None]) -> Any:
    """The result stored at ``path``, made and stored first when missing."""
    if path.exists():
        return load(path)
    print(f"running {path.name} ...", flush=True)
    result = run()
    path.parent.mkdir(parents=True, exist_ok=True)
    save(result, path)
    print(f"   {result.elapsed:.0f} s wall time", flush=True)
    return result


def tempering(path: Path, run: Callable[[], mvl.TemperingResult]) -> mvl.TemperingResult:
    return stored(path, run, mvl.load_tempering, mvl.save_tempering)  # type: ignore[no-any-return]


def chain(path: Path, run: Callable[[], mvl.ChainResult]) -> mvl.ChainResult:
    return stored(path, run, mvl.load, mvl.save)  # type: ignore[no-any-return]


def temper(p: int, q: int, dim: int, ladder: np.ndarray, sweeps: int, seed: int, *, start: str = "identity",
           workers: int = WORKERS, swap_every: int = 1,
           measure_every: int = MEASURE_EVERY) -> Callable[[], mvl.TemperingResult]:  # fmt: skip
    """A tempering run (for type (1, 0) with one sweep of eigenvalue moves per sweep, the default)."""
    return lambda: mvl.run_tempering(p, q, dim, ladder, 1.0, sweeps=sweeps, thermalization=THERMALIZATION,
                                     measure_every=measure_every, swap_every=swap_every, seed=seed, start=start,
                                     workers=workers, progress=False)  # fmt: skip


def single_chain(dim: int, g2: float, sweeps: int, seed: int, *, eigenvalue_sweeps: int = 0,
                 measure_every: int = MEASURE_EVERY) -> Callable[[], mvl.ChainResult]:  # fmt: skip
    return lambda: mvl.run_chain(1, 0, dim, g2, 1.0, sweeps=sweeps, thermalization=THERMALIZATION,
                                 measure_every=measure_every, tune=True, seed=seed,
                                 eigenvalue_sweeps=eigenvalue_sweeps, progress=False)  # fmt: skip


# --- runs -------------------------------------------------------------------


def type10_runs(start: str, analyse_only: bool) -> dict[int, mvl.TemperingResult]:
    """The type (1, 0) ladders of every size, from the identity (the main
    runs) or from random matrices (shorter, other seeds)."""
    runs = {}
    for dim in TYPE10_DIMS:
        path = DATA / f"type10_N{dim:02d}_{start}.h5"
        if analyse_only and not path.exists():
            continue
        sweeps, seed = (TYPE10_SWEEPS[dim], SEED + dim) if start == "identity" else (RANDOM_START_SWEEPS, SEED + 100 + dim)
        runs[dim] = tempering(path, temper(1, 0, dim, TYPE10_LADDER, sweeps, seed, start=start))
    return runs


def dense_run(analyse_only: bool) -> mvl.TemperingResult | None:
    path = DATA / f"type10_N{DENSE_DIM:02d}_dense.h5"
    if analyse_only and not path.exists():
        return None
    return tempering(path, temper(1, 0, DENSE_DIM, DENSE_LADDER, DENSE_SWEEPS, SEED + 700))


def peak_runs(analyse_only: bool) -> dict[int, mvl.TemperingResult]:
    runs = {}
    for dim in PEAK_DIMS:
        path = DATA / f"type10_N{dim:02d}_peak.h5"
        if path.exists() or not analyse_only:
            runs[dim] = tempering(path, temper(1, 0, dim, PEAK_LADDER, PEAK_SWEEPS, SEED + 800 + dim))
    return runs


def disordered_chains(analyse_only: bool) -> dict[int, mvl.ChainResult]:
    """Single chains at g2 = -2.5, where they decorrelate within a few sweeps."""
    paths = {dim: DATA / f"chain_N{dim:02d}_g2_{DISORDERED_G2:g}.h5" for dim in TYPE10_DIMS}
    return {dim: chain(path, single_chain(dim, DISORDERED_G2, 40_000, SEED + 200 + dim))
            for dim, path in paths.items() if path.exists() or not analyse_only}  # fmt: skip


def slowest_rung(result: mvl.TemperingResult) -> int:
    """The rung whose Tr D^2 has the largest tau_int."""
    return int(np.argmax([c.estimate("trace_d2").tau_int for c in result.chains]))


def speed_runs(analyse_only: bool) -> dict[object, object]:
    """The N = 10 curve on SPEED_LADDER, on two workers and on one, exchanging
    after every sweep and after every tenth; then single chains at its
    slowest rung, with and without eigenvalue moves, of as many sweeps as the
    ladder made per rung."""
    out: dict[object, object] = {}
    for swap_every in (10, 1):
        for workers in (2, 1):
            path = DATA / f"speed_N10_swap{swap_every}_workers{workers}.h5"
            if path.exists() or not analyse_only:
                out[swap_every, workers] = tempering(path, temper(1, 0, 10, SPEED_LADDER, SPEED_SWEEPS, SEED + 400,
                                                                  workers=workers, swap_every=swap_every,
                                                                  measure_every=SPEED_MEASURE_EVERY))  # fmt: skip
    main = out.get((10, 2))
    if not isinstance(main, mvl.TemperingResult):
        return out
    worst = float(main.ladder[slowest_rung(main)])
    for moves in (0, 1):
        path = DATA / f"speed_single_chain_N10_moves{moves}.h5"
        if path.exists() or not analyse_only:
            out["single", moves] = chain(path, single_chain(10, worst, SPEED_SWEEPS, SEED + 300 + moves,
                                                            eigenvalue_sweeps=moves,
                                                            measure_every=SPEED_MEASURE_EVERY))  # fmt: skip
    return out


def type20_ladder(coarse: mvl.TemperingResult) -> np.ndarray:
    top = max(mvl.reweight(coarse).peaks, key=lambda peak: peak.chi.mean).g2.mean
    centre = round(top / 0.05) * 0.05
    return np.round(np.arange(centre - 0.5, centre + 0.501, 0.05), 4)


def type20_runs(analyse_only: bool) -> tuple[mvl.TemperingResult | None, dict[int, mvl.TemperingResult]]:
    path = DATA / "type20_N08_coarse.h5"
    if analyse_only and not path.exists():
        return None, {}
    coarse = tempering(path, temper(2, 0, 8, TYPE20_COARSE, TYPE20_COARSE_SWEEPS, SEED + 500))
    ladder = type20_ladder(coarse)
    runs = {}
    for dim in TYPE20_DIMS:
        path = DATA / f"type20_N{dim:02d}.h5"
        if path.exists() or not analyse_only:
            runs[dim] = tempering(path, temper(2, 0, dim, ladder, TYPE20_SWEEPS, SEED + 600 + dim))
    return coarse, runs


def large_n_crossings(analyse_only: bool) -> dict[str, object]:
    """g2 where the broken saddle point overtakes the symmetric one, for
    each M (stored as JSON: a few minutes of Newton steps)."""
    path = DATA / "large_n_type10.json"
    if path.exists() or analyse_only:
        return json.loads(path.read_text()) if path.exists() else {}
    print("large-N saddle points ...", flush=True)
    record = {
        "crossings": {m: large_n.crossing(m, 1.0, -3.4, -2.9, tolerance=1e-4) for m in LARGE_N_M},
        "spinodals": {m: large_n.spinodals(m, 1.0) for m in LARGE_N_M},
        "branches": large_n.branches(BRANCHES_M, 1.0, np.round(np.arange(-3.9, -2.49, 0.05), 4)),
    }
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(record, indent=1))
    return json.loads(path.read_text())


# --- analysis ---------------------------------------------------------------

MAX_REWEIGHTED = 2500  # measurements per rung fed to MBAR (thinned evenly above this)


def curve(result: mvl.TemperingResult, grid: np.ndarray) -> mvl.ReweightedCurve:
    """The reweighted curves of a run. Runs longer than MAX_REWEIGHTED
    measurements per rung are thinned evenly first: with 28 rungs of 5000
    measurements or more, the MBAR Newton iteration of mvl.reweight stalls
    short of its tolerance (the step halving finds no decrease of the
    objective within rounding) and runs its 200 iterations for each of the
    21 jackknife samples, minutes per curve; at 2500 it converges in a few
    steps. Thinning costs little where tau_int >= 1 measurement."""
    thin = math.ceil(result.chains[0].measurements / MAX_REWEIGHTED)
    chains = [dataclasses.replace(c, sweep=c.sweep[::thin], acceptance=c.acceptance[::thin], action=c.action[::thin],
                                  trace_d2=c.trace_d2[::thin], trace_d4=c.trace_d4[::thin]) for c in result.chains]  # fmt: skip
    return mvl.reweight(chains, grid, prominence=PROMINENCE)


def tau_sweeps(c: mvl.ChainResult) -> float:
    """tau_int of Tr D^2 in sweeps."""
    return c.estimate("trace_d2").tau_int * c.parameters.measure_every


def round_trip_summary(result: mvl.TemperingResult) -> str:
    trips = result.round_trips
    return (f"{int(trips.sum())} round trips (per replica {int(trips.min())} to {int(trips.max())}, "
            f"mean length {result.round_trip_sweeps:.0f} sweeps)")  # fmt: skip


def schwinger_dyson_pulls(result: mvl.TemperingResult) -> np.ndarray:
    """(<2 g2 Tr D^2 + 4 g4 Tr D^4> - (n N^2 - n_L)) / error at every rung."""
    par = result.parameters
    exact = mvl.proposals_per_sweep(par.p, par.q, par.dim)
    pulls = []
    for c, g2, g4 in zip(result.chains, result.ladder, result.g4):
        e = mvl.gamma_method(2 * g2 * c.trace_d2 + 4 * g4 * c.trace_d4)
        pulls.append((e.mean - exact) / e.error)
    return np.array(pulls)


def pulls_between(a: mvl.ChainResult, b: mvl.ChainResult) -> tuple[float, float]:
    """Differences of <Tr D^2> and of chi between two chains, in combined standard errors."""
    out = []
    for name in ("trace_d2", "susceptibility"):
        x, y = a.estimate(name), b.estimate(name)
        out.append((x.mean - y.mean) / math.hypot(x.error, y.error))
    return out[0], out[1]


def describe(pulls: np.ndarray) -> str:
    return (f"largest |deviation| {np.max(np.abs(pulls)):.2f}σ, {int(np.sum(np.abs(pulls) > 2))} of {pulls.size} beyond 2σ, "
            f"rms {np.sqrt(np.mean(pulls**2)):.2f}σ")  # fmt: skip


def rung_against_curve(result: mvl.TemperingResult, rw: mvl.ReweightedCurve) -> np.ndarray:
    """Each rung's own chi against the reweighted curve at its coupling, in the rung's standard errors."""
    pulls = []
    for c in result.chains:
        own = c.estimate("susceptibility")
        pulls.append((own.mean - float(np.interp(c.parameters.g2, rw.g2, rw.susceptibility))) / own.error)
    return np.array(pulls)


def half_width(rw: mvl.ReweightedCurve) -> float:
    """Full width at half maximum of the highest peak of chi (over the grid)."""
    top = int(np.argmax(rw.susceptibility))
    half = 0.5 * rw.susceptibility[top]
    above = rw.susceptibility >= half
    left, right = top, top
    while left > 0 and above[left - 1]:
        left -= 1
    while right < above.size - 1 and above[right + 1]:
        right += 1
    return float(rw.g2[right] - rw.g2[left])


def weighted_fit(design: np.ndarray, y: np.ndarray, dy: np.ndarray) -> tuple[np.ndarray, np.ndarray, float]:
    """Weighted least squares: parameters, their covariance and chi^2."""
    w = 1.0 / dy**2
    cov = np.linalg.inv(design.T @ (design * w[:, None]))
    params = cov @ (design.T @ (w * y))
    return params, cov, float(np.sum(w * (y - design @ params) ** 2))


def analyse_type10(runs: dict[int, mvl.TemperingResult], random_runs: dict[int, mvl.TemperingResult],
                   chains: dict[int, mvl.ChainResult], large: dict[str, object],
                   narrow_runs: dict[int, mvl.TemperingResult]) -> dict[int, mvl.ReweightedCurve]:  # fmt: skip
    print("\n== 1. Type (1, 0), g4 = 1: replica exchange over "
          f"{TYPE10_LADDER.size} rungs, g2 = {TYPE10_LADDER[0]} ... {TYPE10_LADDER[-1]}")  # fmt: skip
    curves = {dim: curve(result, GRID) for dim, result in runs.items()}
    print(f"{'N':>3} {'sweeps':>7} {'wall':>6}  peaks of chi (g2_pc, chi_max)   FWHM   worst rung: tau_int  round trips")
    for dim, result in runs.items():
        rw, worst = curves[dim], slowest_rung(result)
        peaks = "; ".join(f"{fmt(p.g2.mean, p.g2.error)}, {fmt(p.chi.mean, p.chi.error)}" for p in rw.peaks)
        print(f"{dim:3d} {result.parameters.sweeps:7d} {result.elapsed:5.0f}s  {peaks}   {half_width(rw):.3f}   "
              f"g2 = {result.ladder[worst]:.3f}: {tau_sweeps(result.chains[worst]):.0f} sweeps   "
              f"{round_trip_summary(result)}")  # fmt: skip
        print(f"      exchange acceptance {result.swap_acceptance.min():.2f} to {result.swap_acceptance.max():.2f}; "
              f"rung chi against the reweighted curve: {describe(rung_against_curve(result, rw))}")  # fmt: skip
    narrow = {dim: curve(result, PEAK_GRID) for dim, result in narrow_runs.items()}
    for dim, result in narrow_runs.items():
        top, worst = symmetric_edge_peak(narrow[dim]), slowest_rung(result)
        print(f"{dim:3d}, {result.parameters.rungs} rungs every 0.01 on {PEAK_LADDER[0]} ... {PEAK_LADDER[-1]}, "
              f"{result.parameters.sweeps} sweeps, {result.elapsed:.0f} s: peak {fmt(top.g2.mean, top.g2.error)}, "
              f"{fmt(top.chi.mean, top.chi.error)}; FWHM {half_width(narrow[dim]):.4f}; worst tau_int "
              f"{tau_sweeps(result.chains[worst]):.0f} sweeps; exchange acceptance {result.swap_acceptance.min():.2f} "
              f"to {result.swap_acceptance.max():.2f}; {round_trip_summary(result)}")  # fmt: skip
    scaling(runs, {**curves, **narrow}, large)
    checks(runs, random_runs, chains)
    return curves


def symmetric_edge_peak(rw: mvl.ReweightedCurve) -> mvl.tempering.reweighting.Peak:
    """The peak at the largest g2: where the symmetric phase ends."""
    return max(rw.peaks, key=lambda p: p.g2.mean)


def scaling(runs: dict[int, mvl.TemperingResult], curves: dict[int, mvl.ReweightedCurve],
            large: dict[str, object]) -> None:  # fmt: skip
    dims = np.array([n for n in sorted(curves) if n >= SCALING_MIN_DIM], dtype=float)
    edges = [symmetric_edge_peak(curves[int(n)]) for n in dims]
    g2, dg2 = np.array([p.g2.mean for p in edges]), np.array([p.g2.error for p in edges])
    chi, dchi = np.array([p.chi.mean for p in edges]), np.array([p.chi.error for p in edges])
    print(f"\nfinite-size scaling of the peak at the largest g2 (the end of the symmetric phase), N >= {SCALING_MIN_DIM} "
          f"(narrow ladders for N = {', '.join(map(str, PEAK_DIMS))})")
    # A first-order transition shifts by the inverse number of degrees of
    # freedom, here N^2; the a/N form is shown beside it.
    for power in (1, 2):
        (g2_c, slope), cov, chi2 = weighted_fit(np.column_stack([np.ones_like(dims), dims**-power]), g2, dg2)
        print(f"   g2_pc(N) = g2_c + a/N^{power}: g2_c = {fmt(g2_c, math.sqrt(cov[0, 0]))}, "
              f"a = {fmt(slope, math.sqrt(cov[1, 1]))}, chi2/dof = {chi2:.1f}/{dims.size - 2}")  # fmt: skip
    exponents = np.linspace(0.5, 4.0, 351)
    fits = [weighted_fit(np.column_stack([np.ones_like(dims), dims**-b]), g2, dg2) for b in exponents]
    best = int(np.argmin([f[2] for f in fits]))
    print(f"   g2_pc(N) = g2_c + a/N^b, b free: b = {exponents[best]:.2f}, g2_c = {fits[best][0][0]:.3f}, "
          f"chi2/dof = {fits[best][2]:.1f}/{dims.size - 3}")  # fmt: skip
    (log_a, power), cov_p, chi2_p = weighted_fit(np.column_stack([np.ones_like(dims), np.log(dims)]), np.log(chi),
                                                 dchi / chi)  # fmt: skip
    print(f"   chi_max(N) = A N^gamma: gamma = {fmt(power, math.sqrt(cov_p[1, 1]))}, chi2/dof = {chi2_p:.1f}/{dims.size - 2}"
          "  (first order: gamma = 2; chi_max ~ N^2 (Delta/2)^2 with Delta the jump of Tr D^2/N^2)")  # fmt: skip
    widths = np.array([half_width(curves[int(n)]) for n in dims])  # the highest peak is that one from N = 10 on
    (_, width_power), _, _ = weighted_fit(np.column_stack([np.ones_like(dims), np.log(dims)]), np.log(widths),
                                          np.full_like(widths, 0.05))  # fmt: skip
    print(f"   FWHM(N) ~ N^{width_power:.2f} (unweighted; first order: N^-2)")
    if large:
        large_n_summary(large, g2_c, math.sqrt(cov[0, 0]))
    scaling_figure(dims, g2, dg2, chi, dchi, (g2_c, slope), large)


def large_n_summary(large: dict[str, object], g2_c: float, error: float) -> None:
    crossings = {int(m): v for m, v in large["crossings"].items()}  # type: ignore[attr-defined]
    spinodals = {int(m): v for m, v in large["spinodals"].items()}  # type: ignore[attr-defined]
    ms = np.array(sorted(crossings), dtype=float)
    limit, slope = np.polyfit(1 / ms, [crossings[int(m)] for m in ms], 1)[::-1]
    print("\nlarge-N saddle points (M eigenvalues; global minimum changes at the crossing):")
    for m in ms.astype(int):
        s = spinodals[m]
        print(f"   M = {m:3d}: crossing g2 = {crossings[m]:.4f}; broken minimum exists below {s['broken_exists_below']:.4f}, "
              f"symmetric minimum unstable below {s['symmetric_unstable_below']:.4f}")  # fmt: skip
    print(f"   extrapolated linearly in 1/M: g2_c(oo) = {limit:.4f} (slope {slope:+.2f}/M); "
          f"Monte Carlo g2_c = {fmt(g2_c, error)}: {(g2_c - limit) / error:+.1f}σ")  # fmt: skip
    print(f"   the symmetric one-cut solution splits into two cuts at g2 = -4 sqrt 2 = {-4 * math.sqrt(2):.4f}")
    branches = large["branches"]  # type: ignore[index]
    m = len(branches["g2"])
    print(f"   lowest minima, M = {BRANCHES_M}: g2, Tr D^2/N^2 symmetric, broken, fraction of eigenvalues h > 0 in the broken one")
    for i in range(0, m, 2):
        broken = branches["broken_trace_d2"][i]
        print(f"      {branches['g2'][i]:6.2f}  {branches['symmetric_trace_d2'][i]:.4f}  "
              + ("-" if broken is None else f"{broken:.4f}  {branches['broken_filling'][i]:.3f}"))  # fmt: skip


def checks(runs: dict[int, mvl.TemperingResult], random_runs: dict[int, mvl.TemperingResult],
           chains: dict[int, mvl.ChainResult]) -> None:  # fmt: skip
    print("\n== 2. Checks at every rung")
    for dim, result in runs.items():
        print(f"N = {dim:2d}: Schwinger-Dyson, {describe(schwinger_dyson_pulls(result))}")
    for dim, other in random_runs.items():
        pulls = np.array([pulls_between(a, b) for a, b in zip(runs[dim].chains, other.chains)])
        print(f"N = {dim:2d}: random start ({other.parameters.sweeps} sweeps, {int(other.round_trips.sum())} round trips) "
              f"against identity start: Tr D^2 {describe(pulls[:, 0])}; chi {describe(pulls[:, 1])}")  # fmt: skip
    for dim, single in chains.items():
        rung = int(np.argmin(np.abs(runs[dim].ladder - single.parameters.g2)))
        d2, chi = pulls_between(runs[dim].chains[rung], single)
        print(f"N = {dim:2d}, g2 = {single.parameters.g2:g}: tempering against a single chain "
              f"(tau_int {tau_sweeps(single):.0f} sweeps): Tr D^2 {d2:+.2f}σ, chi {chi:+.2f}σ")  # fmt: skip


def save(figure: Figure, name: str) -> None:
    DOCS.mkdir(exist_ok=True)
    figure.savefig(DOCS / name, dpi=110)
    print(f"wrote docs/{name}")


def curves_figure(curves: dict[int, mvl.ReweightedCurve], large: dict[str, object], name: str, title: str) -> None:
    """Tr D^2/N^2 and chi of every size, reweighted, with jackknife bands
    (and, when given, the large-N saddle points)."""
    figure = Figure(figsize=(7.0, 7.6), layout="constrained")
    top, bottom = figure.subplots(2, 1, sharex=True)
    for dim, rw in curves.items():
        n2 = float(dim) ** 2
        for ax, line, error in ((top, rw.trace_d2 / n2, rw.trace_d2_error / n2),
                                (bottom, rw.susceptibility, rw.susceptibility_error)):  # fmt: skip
            ax.fill_between(rw.g2, line - error, line + error, alpha=0.35)
            ax.plot(rw.g2, line, lw=1, label=f"N = {dim}")
        for peak in rw.peaks:
            bottom.errorbar([peak.g2.mean], [peak.chi.mean], xerr=[peak.g2.error], yerr=[peak.chi.error], fmt="none",
                            color="black", capsize=2, lw=0.8)  # fmt: skip
    if large:
        branches = large["branches"]  # type: ignore[index]
        for key, style, label in (("symmetric_trace_d2", "k--", "large N: symmetric"),
                                  ("broken_trace_d2", "k:", "large N: broken (lowest)")):  # fmt: skip
            values = np.array([np.nan if v is None else v for v in branches[key]], dtype=float)
            top.plot(branches["g2"], values, style, lw=1, label=label)
    top.set_ylabel(r"$\langle \mathrm{Tr}\,D^2 \rangle / N^2$")
    bottom.set_ylabel(r"$\chi = \mathrm{var}(\mathrm{Tr}\,D^2) / N^2$")
    bottom.set_xlabel("$g_2$")
    top.legend(fontsize=8)
    bottom.legend(fontsize=8)
    top.set_title(title, fontsize=10)
    save(figure, name)


def scaling_figure(dims: np.ndarray, g2: np.ndarray, dg2: np.ndarray, chi: np.ndarray, dchi: np.ndarray,
                   fit: tuple[float, float], large: dict[str, object]) -> None:  # fmt: skip
    figure = Figure(figsize=(9.0, 3.8), layout="constrained")
    left, right = figure.subplots(1, 2)
    left.errorbar(dims**-2.0, g2, yerr=dg2, fmt="o", capsize=2, label="peak of chi at the largest $g_2$")
    x = np.linspace(0, dims.min() ** -2.0, 50)
    left.plot(x, fit[0] + fit[1] * x, "-", lw=1, label="$g_{2,c} + a/N^2$")
    if large:
        crossings = {int(m): v for m, v in large["crossings"].items()}  # type: ignore[attr-defined]
        ms = np.array(sorted(crossings), dtype=float)
        limit = np.polyfit(1 / ms, [crossings[int(m)] for m in ms], 1)[1]
        left.axhline(limit, color="black", ls="--", lw=1, label="large-N transition")
    left.set_xlabel("$1/N^2$")
    left.set_ylabel("$g_{2,pc}(N)$")
    left.legend(fontsize=8)
    right.errorbar(dims, chi, yerr=dchi, fmt="o", capsize=2, label=r"$\chi_{max}$")
    right.plot(dims, chi[-1] * (dims / dims[-1]) ** 2, "--", lw=1, label=r"$\propto N^2$")
    right.set_xscale("log")
    right.set_yscale("log")
    right.set_xticks(dims, [f"{n:.0f}" for n in dims], minor=False)
    right.xaxis.set_minor_formatter("")
    right.set_xlabel("N")
    right.legend(fontsize=8)
    save(figure, "tempering_type10_scaling.png")


def analyse_type20(coarse: mvl.TemperingResult | None, runs: dict[int, mvl.TemperingResult]) -> None:
    if coarse is None:
        return
    print("\n== 3. Type (2, 0), g4 = 1")
    rough = mvl.reweight(coarse)
    print(f"coarse ladder, N = 8, {coarse.parameters.rungs} rungs over g2 = {TYPE20_COARSE[0]} ... {TYPE20_COARSE[-1]}, "
          f"{coarse.parameters.sweeps} sweeps: peaks of chi "
          + "; ".join(f"{fmt(p.g2.mean, p.g2.error)}, {fmt(p.chi.mean, p.chi.error)}" for p in rough.peaks))  # fmt: skip
    curves = {}
    for dim, result in runs.items():
        ladder = result.ladder
        rw = curves[dim] = mvl.reweight(result, np.linspace(ladder[0], ladder[-1], 201), prominence=PROMINENCE)
        worst = slowest_rung(result)
        print(f"N = {dim:2d}, {result.parameters.rungs} rungs {ladder[0]:.2f} ... {ladder[-1]:.2f}, "
              f"{result.parameters.sweeps} sweeps, {result.elapsed:.0f} s: peaks "
              + "; ".join(f"{fmt(p.g2.mean, p.g2.error)}, {fmt(p.chi.mean, p.chi.error)}" for p in rw.peaks)
              + f"; FWHM {half_width(rw):.3f}; worst tau_int {tau_sweeps(result.chains[worst]):.0f} sweeps "
              f"(g2 = {ladder[worst]:.2f}); {round_trip_summary(result)}; "
              f"Schwinger-Dyson {describe(schwinger_dyson_pulls(result))}")  # fmt: skip
    curves_figure(curves, {}, "tempering_type20.png", "type (2, 0), $g_4$ = 1, replica exchange")


def analyse_dense(dense: mvl.TemperingResult | None, main: mvl.TemperingResult, main_curve: mvl.ReweightedCurve) -> None:
    if dense is None:
        return
    rw, worst = curve(dense, GRID), slowest_rung(dense)
    print(f"\nN = {DENSE_DIM}, denser ladder ({dense.parameters.rungs} rungs, every 0.025 from -3.45 to -2.7), "
          f"{dense.parameters.sweeps} sweeps, {dense.elapsed:.0f} s: {round_trip_summary(dense)}; worst tau_int "
          f"{tau_sweeps(dense.chains[worst]):.0f} sweeps (g2 = {dense.ladder[worst]:.3f}); peaks "
          + "; ".join(f"{fmt(p.g2.mean, p.g2.error)}, {fmt(p.chi.mean, p.chi.error)}" for p in rw.peaks)
          + f"; main ladder: {round_trip_summary(main)}, peaks "
          + "; ".join(f"{fmt(p.g2.mean, p.g2.error)}, {fmt(p.chi.mean, p.chi.error)}" for p in main_curve.peaks))  # fmt: skip


def effective_rate(c: mvl.ChainResult, elapsed: float) -> float:
    """Independent samples of Tr D^2 per second: measurements / (2 tau_int) / wall time."""
    return c.measurements / (2 * c.estimate("trace_d2").tau_int) / elapsed


def analyse_speed(speed: dict[object, object]) -> None:
    print(f"\n== 4. Speed, type (1, 0), N = 10, {SPEED_LADDER.size} rungs over [{SPEED_LADDER[0]}, {SPEED_LADDER[-1]}]")
    main = speed.get((10, 2))
    if not isinstance(main, mvl.TemperingResult):
        return
    chi = [c.estimate("susceptibility") for c in main.chains]
    relative = np.array([e.error / e.mean for e in chi])
    worst = int(np.argmax(relative))
    print(f"(a) {main.parameters.sweeps} sweeps per rung (+ {main.parameters.thermalization} thermalisation), "
          f"2 workers, exchanges every 10: {main.elapsed:.0f} s wall; relative error of chi "
          f"{np.min(relative):.1%} to {np.max(relative):.1%} (worst rung g2 = {main.ladder[worst]:.3f})")  # fmt: skip
    slow = slowest_rung(main)
    tempered = effective_rate(main.chains[slow], main.elapsed)
    print(f"(b) slowest rung g2 = {main.ladder[slow]:.3f}: tempering tau_int {tau_sweeps(main.chains[slow]):.1f} sweeps, "
          f"{tempered:.3g} independent samples of Tr D^2 per second (the whole run's wall time; "
          f"{tempered * main.parameters.rungs:.3g}/s times the {main.parameters.rungs} rungs)")  # fmt: skip
    for moves in (0, 1):
        single = speed.get(("single", moves))
        if isinstance(single, mvl.ChainResult):
            rate = effective_rate(single, single.elapsed)
            print(f"    single chain {'with' if moves else 'without'} eigenvalue moves ({single.parameters.sweeps} "
                  f"sweeps, {single.elapsed:.0f} s): tau_int {tau_sweeps(single):.1f} sweeps, {rate:.3g}/s; "
                  f"tempering / single = {tempered / rate:.2g}")  # fmt: skip
    for swap_every in (10, 1):
        one, two = speed.get((swap_every, 1)), speed.get((swap_every, 2))
        if isinstance(one, mvl.TemperingResult) and isinstance(two, mvl.TemperingResult):
            same = all(np.array_equal(a.trace_d2, b.trace_d2) for a, b in zip(one.chains, two.chains))
            print(f"(c) exchanges every {swap_every}: workers = 2 {two.elapsed:.1f} s, workers = 1 {one.elapsed:.1f} s, "
                  f"ratio {two.elapsed / one.elapsed:.2f}; identical measurements: {same}")  # fmt: skip


def check_trace_formulas() -> None:
    """The closed forms of Tr D^2 and Tr D^4 in the eigenvalues of H against the library."""
    rng = np.random.default_rng(SEED)
    worst = 0.0
    for dim in (3, 6, 9):
        a = rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim))
        h = (a + a.conj().T) / 2 + 0.7 * np.eye(dim)
        dirac = _mvl.DiracOperator(1, 0, dim)
        _engine.set_matrices(dirac, h[None])
        library = _mvl.Action(1, 0).calculate_s(dirac), _mvl.Action(0, 1).calculate_s(dirac)
        closed = large_n.traces_from_eigenvalues(np.linalg.eigvalsh(h))
        worst = max(worst, *(abs(x - y) / abs(y) for x, y in zip(closed, library)))
    print(f"closed forms of Tr D^2, Tr D^4 of type (1, 0) against the library: largest relative difference {worst:.1e}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--analyse-only", action="store_true", help="re-analyse the files in build/tempering/")
    args = parser.parse_args()
    started = time.perf_counter()
    speed = speed_runs(args.analyse_only)  # first, while nothing else runs
    runs = type10_runs("identity", args.analyse_only)
    chains = disordered_chains(args.analyse_only)
    coarse, type20 = type20_runs(args.analyse_only)
    dense = dense_run(args.analyse_only)
    random_runs = type10_runs("random", args.analyse_only)
    narrow_runs = peak_runs(args.analyse_only)
    large = large_n_crossings(args.analyse_only)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", mvl.ShortChainWarning)
        check_trace_formulas()
        curves = analyse_type10(runs, random_runs, chains, large, narrow_runs)
        curves_figure(curves, large, "tempering_type10.png", "type (1, 0), $g_4$ = 1, replica exchange")
        if DENSE_DIM in runs:
            analyse_dense(dense, runs[DENSE_DIM], curves[DENSE_DIM])
        analyse_type20(coarse, type20)
        analyse_speed(speed)
    print(f"\ntotal {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
