"""Spectral dimension and variance of types (2, 0) and (1, 3) at N = 16, 32 and 64.

For each type, three couplings (g4 = 1): the weak-coupling side, the
transition (the maximum of chi from the multicanonical runs) and beyond it.
Each point is one tuned Metropolis chain from a random start with 200
measurements. At every measurement the heat kernel is estimated from two
random probes by stochastic Lanczos quadrature on the operator itself
(``run_chain(..., on_operator=StochasticHeatKernel.add_operator)``), and at
N <= 32 the exact spectrum of the same configuration is taken too, so that
both paths can be compared on one ensemble and timed side by side.

The grid of t is fixed per chain from its first measured configuration:
t lambda_max^2 from 0.1 to 3000 (lambda_max^2 from 40 Lanczos steps),
eight points per decade. A polynomial of degree m in D^2 resolves
e^(-t x) up to t lambda_max^2 of about m^2, so the end of the grid fixes
the Lanczos steps per probe (about 100 here).

    .venv/bin/python examples/large_n_spectral_study.py run [OUT_DIR]     # default build/large_n_spectral
    .venv/bin/python examples/large_n_spectral_study.py report [OUT_DIR]  # table and figures of docs/validation/spectral_large_n.md

``run`` skips points whose result file exists, so an interrupted study
continues where it stopped.
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # one process per core

import argparse
import json
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path
from typing import Any

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
SIZES = (16, 32, 64)
# (p, q): g2 and its side. (1, 3): first order at g2 about -3.66 (chi is
# largest at -3.662 for N = 14 and 16); (2, 0): the maximum of chi lies at
# -2.77 to -2.81 for N = 8 to 16, with no sign of a first-order jump.
POINTS: dict[tuple[int, int], dict[float, str]] = {
    (2, 0): {-2.0: "weak", -2.8: "transition", -3.5: "beyond"},
    (1, 3): {-3.0: "weak", -3.66: "transition", -4.0: "beyond"},
}
MEASUREMENTS = 200
# Sweeps between measurements and for thermalisation, per N.
MEASURE_EVERY = {16: 20, 32: 10, 64: 5}
THERMALIZATION = {16: 2000, 32: 1500, 64: 1000}
EXACT_UP_TO = 32
GRID_START, GRID_END, POINTS_PER_DECADE = 0.1, 3000.0, 8
PROBES = 2


def grid_for(largest_square: float) -> np.ndarray:
    decades = np.log10(GRID_END / GRID_START)
    count = int(round(decades * POINTS_PER_DECADE)) + 1
    return np.geomspace(GRID_START, GRID_END, count) / largest_square


def point_name(p: int, q: int, n: int, g2: float) -> str:
    return f"type{p}{q}_N{n}_g2{g2:+.2f}"


class Measurer:
    """Takes each measured operator: fixes the grid on the first, then times
    the stochastic estimate and (for small N) the exact spectrum."""

    def __init__(self, exact: bool, seed: int) -> None:
        self.exact, self.seed = exact, seed
        self.stochastic: Any = None
        self.exact_sums: Any = None
        self.spectra: list[np.ndarray] = []
        self.seconds = {"stochastic": 0.0, "exact": 0.0}
        self.largest_square = float("nan")

    def __call__(self, dirac: Any) -> None:
        from mvl import _engine
        from mvl.spectral.accumulators import HeatKernelAccumulator
        from mvl.spectral.stochastic import StochasticHeatKernel, largest_square

        if self.stochastic is None:
            self.largest_square = largest_square(dirac, np.random.default_rng(self.seed))
            t = grid_for(self.largest_square)
            self.stochastic = StochasticHeatKernel(t, probes=PROBES, seed=self.seed)
            self.exact_sums = HeatKernelAccumulator(t)
        start = time.perf_counter()
        self.stochastic.add_operator(dirac)
        self.seconds["stochastic"] += time.perf_counter() - start
        if self.exact:
            start = time.perf_counter()
            spectrum = np.asarray(_engine.eigenvalues(dirac)[:, 0])
            self.seconds["exact"] += time.perf_counter() - start
            self.exact_sums.add(spectrum)
            self.spectra.append(spectrum)


def curves_record(accumulator: Any) -> dict[str, Any]:
    d_s, v_s = accumulator.result()
    plateau = d_s.plateau
    heat_kernel, heat_kernel_error = accumulator.heat_kernel()
    return {
        "K": heat_kernel.tolist(), "K_error": heat_kernel_error.tolist(),
        "d_s": d_s.value.tolist(), "d_s_error": d_s.error.tolist(),
        "v_s": v_s.value.tolist(), "v_s_error": v_s.error.tolist(),
        "bin_size": d_s.bin_size, "infrared_scale": accumulator.infrared_scale(),
        "plateau": None if plateau is None else {
            "t_min": plateau.t_min, "t_max": plateau.t_max, "value": plateau.value.mean,
            "error": plateau.value.error, "spread": plateau.spread,
        },
    }  # fmt: skip


def run_point(p: int, q: int, n: int, g2: float, out_dir: str) -> str:
    import warnings

    import mvl

    name = point_name(p, q, n, g2)
    seed = 2026 + 100 * p + 10 * q + n
    measurer = Measurer(n <= EXACT_UP_TO, seed)
    started = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        chain = mvl.run_chain(
            p, q, n, g2, 1.0, sweeps=MEASUREMENTS * MEASURE_EVERY[n], thermalization=THERMALIZATION[n],
            measure_every=MEASURE_EVERY[n], tune=True, tune_interval=50, start="random", seed=seed,
            progress=False, on_operator=measurer,
        )  # fmt: skip
        wall = time.perf_counter() - started
        stochastic = curves_record(measurer.stochastic)
        exact = curves_record(measurer.exact_sums) if measurer.exact else None
        trace = chain.estimate("trace_d2")
    record = {
        "p": p, "q": q, "N": n, "g2": g2, "side": POINTS[(p, q)][g2], "seed": seed,
        "measurements": int(chain.measurements), "measure_every": MEASURE_EVERY[n],
        "thermalization": THERMALIZATION[n], "acceptance": float(np.mean(chain.acceptance)),
        "trace_d2_per_n2": trace.mean / n**2, "trace_d2_per_n2_error": trace.error / n**2,
        "tau_int": trace.tau_int, "largest_square": measurer.largest_square,
        "t": measurer.stochastic.t.tolist(), "probes": PROBES,
        "lanczos_steps_mean": float(np.mean(measurer.stochastic.lanczos_steps)),
        "lanczos_steps_max": int(np.max(measurer.stochastic.lanczos_steps)),
        "seconds_wall": wall, "seconds_stochastic": measurer.seconds["stochastic"],
        "seconds_exact": measurer.seconds["exact"] if measurer.exact else None,
        "stochastic": stochastic, "exact": exact,
        "warnings": sorted({f"{w.category.__name__}: {w.message}" for w in caught} | set(chain.warnings)),
    }  # fmt: skip
    out = Path(out_dir)
    (out / f"{name}.json").write_text(json.dumps(record, indent=1))
    if measurer.exact:
        np.save(out / f"{name}_spectra.npy", np.array(measurer.spectra))
    return f"{name}: {wall:.0f} s (stochastic {measurer.seconds['stochastic']:.0f} s)"


def run(out_dir: Path, workers: int) -> None:
    out_dir.mkdir(parents=True, exist_ok=True)
    todo = [
        (p, q, n, g2)
        for (p, q), sides in POINTS.items()
        for g2 in sides
        for n in SIZES
        if not (out_dir / f"{point_name(p, q, n, g2)}.json").exists()
    ]
    # Longest first: eight matrices of N = 64 dominate.
    todo.sort(key=lambda point: -(point[2] ** 3) * (8 if point[:2] == (1, 3) else 1))
    with ProcessPoolExecutor(max_workers=workers) as pool:
        for message in pool.map(run_point, *zip(*todo), [str(out_dir)] * len(todo)):
            print(message, flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["run", "report"])
    parser.add_argument("out_dir", nargs="?", type=Path, default=ROOT / "build" / "large_n_spectral")
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    if args.action == "run":
        run(args.out_dir, args.workers)
    else:
        from large_n_spectral_report import report

        report(args.out_dir)


if __name__ == "__main__":
    main()
