"""Replica exchange across the transitions of types (1, 0) and (2, 0).

Run from the repository root with the project's interpreter:

    .venv/bin/python examples/tempering_study.py              # run what is missing, then analyse
    .venv/bin/python examples/tempering_study.py --analyse-only

Every run is stored under build/tempering/ (one HDF5 file each, skipped
when present, so an interrupted study continues where it stopped); the
analysis prints the tables of docs/validation.md, section 4, and writes its
figures into docs/.

1. Type (1, 0), g4 = 1, N = 6 ... 16: one ladder over g2 in [-3.9, -2.5]
   (coarse on both sides, dense in the transition window), reweighted
   (MBAR) into chi = var(Tr D^2)/N^2 with jackknife bands; the maxima of
   chi, their finite-size scaling and the large-N limit of examples/large_n_type10.py.
2. Checks at every rung: the Schwinger-Dyson identity
   <2 g2 Tr D^2 + 4 g4 Tr D^4> = n N^2 - n_L; a second run started from
   random matrices; independent single chains at g2 = -2.5; round trips.
3. Type (2, 0), N = 6, 8, 10: a coarse ladder to find the peak of chi, then
   a dense one around it.
4. Speed at N = 10: the cost of the curve, effective samples per second
   against a single chain at the slowest rung, two workers against one.
"""

from __future__ import annotations

import argparse
import json
import math
import time
import warnings
from collections.abc import Callable
from pathlib import Path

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
TYPE10_DIMS = [6, 8, 10, 12, 14, 16]
TYPE10_SWEEPS = {6: 100_000, 8: 100_000, 10: 100_000, 12: 100_000, 14: 60_000, 16: 50_000}
RANDOM_START_SWEEPS = 30_000
DISORDERED_G2 = -2.5  # where single chains decorrelate: the independent check
GRID = np.linspace(-3.9, -2.5, 561)
PROMINENCE = 0.05  # of the highest chi: keeps the shoulder peaks, drops jackknife-size wiggles

# Type (2, 0): a coarse ladder at N = 8, then dense ladders of step 0.05
# reaching 0.5 either side of its highest chi.
TYPE20_COARSE = np.round(np.linspace(-6.0, -1.0, 21), 4)
TYPE20_COARSE_SWEEPS = 10_000
TYPE20_DIMS = [6, 8, 10]
TYPE20_SWEEPS = 40_000

# Large N: crossing of the symmetric and broken saddle points for M eigenvalues.
LARGE_N_M = [100, 150, 200, 300]

# Speed: the same N = 10 run on one and on two workers.
SPEED_SWEEPS = 20_000


def tempering(path: Path, run: Callable[[], mvl.TemperingResult]) -> mvl.TemperingResult:
    """The run stored at ``path``, made and stored first when missing."""
    if path.exists():
        return mvl.load_tempering(path)
    print(f"running {path.name} ...", flush=True)
    result = run()
    path.parent.mkdir(parents=True, exist_ok=True)
    mvl.save_tempering(result, path)
    print(f"   {result.elapsed:.0f} s wall time", flush=True)
    return result


def chain(path: Path, run: Callable[[], mvl.ChainResult]) -> mvl.ChainResult:
    if path.exists():
        return mvl.load(path)
    print(f"running {path.name} ...", flush=True)
    result = run()
    path.parent.mkdir(parents=True, exist_ok=True)
    mvl.save(result, path)
    return result


def temper(p: int, q: int, dim: int, ladder: np.ndarray, sweeps: int, seed: int, *, start: str = "identity",
           workers: int = WORKERS) -> Callable[[], mvl.TemperingResult]:  # fmt: skip
    return lambda: mvl.run_tempering(p, q, dim, ladder, 1.0, sweeps=sweeps, thermalization=THERMALIZATION,
                                     measure_every=MEASURE_EVERY, swap_every=1, seed=seed, start=start,
                                     workers=workers, progress=False)  # fmt: skip


def single_chain(dim: int, g2: float, sweeps: int, seed: int) -> Callable[[], mvl.ChainResult]:
    return lambda: mvl.run_chain(1, 0, dim, g2, 1.0, sweeps=sweeps, thermalization=THERMALIZATION,
                                 measure_every=MEASURE_EVERY, tune=True, seed=seed, progress=False)  # fmt: skip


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


def disordered_chains(analyse_only: bool) -> dict[int, mvl.ChainResult]:
    """Single chains at g2 = -2.5, where they decorrelate within a few sweeps."""
    paths = {dim: DATA / f"chain_N{dim:02d}_g2_{DISORDERED_G2:g}.h5" for dim in TYPE10_DIMS}
    return {dim: chain(path, single_chain(dim, DISORDERED_G2, 40_000, SEED + 200 + dim))
            for dim, path in paths.items() if path.exists() or not analyse_only}  # fmt: skip


def slowest_rung(result: mvl.TemperingResult) -> int:
    """The rung whose Tr D^2 has the largest tau_int."""
    return int(np.argmax([c.estimate("trace_d2").tau_int for c in result.chains]))


def speed_runs(main10: mvl.TemperingResult, analyse_only: bool) -> dict[str, object]:
    """A single chain at the slowest rung of the N = 10 ladder (as many
    sweeps as the ladder made per rung, times two), and one shorter ladder
    run on one worker and on two."""
    worst = float(main10.ladder[slowest_rung(main10)])
    out: dict[str, object] = {}
    path = DATA / "speed_single_chain_N10.h5"
    if path.exists() or not analyse_only:
        out["single"] = chain(path, single_chain(10, worst, 2 * TYPE10_SWEEPS[10], SEED + 300))
    for workers in (1, 2):
        path = DATA / f"speed_N10_workers{workers}.h5"
        if path.exists() or not analyse_only:
            out[f"workers{workers}"] = tempering(path, temper(1, 0, 10, TYPE10_LADDER, SPEED_SWEEPS, SEED + 400,
                                                              workers=workers))  # fmt: skip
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
        "crossings": {m: large_n.crossing(m, 1.0, -3.4, -2.9) for m in LARGE_N_M},
        "spinodals": {m: large_n.spinodals(m, 1.0) for m in LARGE_N_M},
        "branches": large_n.branches(200, 1.0, np.round(np.arange(-3.9, -2.49, 0.05), 4)),
    }
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(record, indent=1))
    return json.loads(path.read_text())
