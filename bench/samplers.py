"""Effective independent samples per second: Metropolis against Hybrid Monte Carlo.

    .venv/bin/python bench/samplers.py [--seconds 20] [--cases ...]

For each case (type, size, coupling) and each sampler this runs one tuned
chain (target acceptance 0.4 for Metropolis, 0.8 for HMC), measuring every
sweep (every trajectory for HMC), and prints side by side from the same run:
the wall time per sweep or trajectory of the measured part, tau_int of
Tr D^2 and of Tr D^4 in sweeps or trajectories (Wolff's Gamma method), and
the effective independent samples per second, N / (2 tau_int) / time. The
length of each chain is set so that it takes about --seconds of wall time.
OpenBLAS should run on one thread (the script sets it before loading NumPy).
"""

from __future__ import annotations

import argparse
import os
import time
import warnings

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import _mvl  # noqa: E402
import mvl  # noqa: E402
from mvl import _engine  # noqa: E402
from mvl.chain.samplers import make_sampler  # noqa: E402

# (p, q, N) at a weak (g2 = 1) and a strong (g2 = -5) coupling, g4 = 1: both away from the transitions.
CASES = [(1, 0, 30), (0, 1, 30), (1, 1, 16), (2, 0, 16), (1, 3, 10), (1, 3, 20), (1, 3, 30)]
COUPLINGS = {"weak": 1.0, "strong": -5.0}


def seconds_per_unit(kind: str, p: int, q: int, dim: int, g2: float) -> float:
    """Rough cost of one sweep (trajectory), to size the chains."""
    dirac = _mvl.DiracOperator(p, q, dim)
    scale = 0.2 if kind == "metropolis" else 0.01
    sampler = make_sampler(kind, g2, 1.0, scale, 3, 1, 10)
    start = time.perf_counter()
    _engine.update(sampler, dirac)
    return (time.perf_counter() - start) / 3


def measure(kind: str, p: int, q: int, dim: int, g2: float, budget: float) -> dict[str, float]:
    units = max(500, int(budget / seconds_per_unit(kind, p, q, dim, g2)))
    thermalization = max(200, units // 5)
    result = mvl.run_chain(p, q, dim, g2, 1.0, sweeps=units, thermalization=thermalization, measure_every=1,
                           tune=True, tune_interval=20, seed=11, sampler=kind, progress=False,
                           scale=0.2 if kind == "metropolis" else 0.05)  # fmt: skip
    # The measured part only: the elapsed time scaled by its share of the sweeps.
    seconds = result.elapsed * units / (units + thermalization)
    row = {"units": units, "seconds_per_unit": seconds / units, "acceptance": float(result.acceptance.mean())}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in ("trace_d2", "trace_d4"):
            tau = mvl.gamma_method(result.series(name)).tau_int
            row[f"tau_{name}"] = tau
            row[f"eff_{name}"] = units / (2 * tau) / seconds
    return row


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=20.0, help="wall time of each chain")
    parser.add_argument("--cases", nargs="*", help="cases as P,Q,N (default: all)")
    args = parser.parse_args()
    cases = [tuple(map(int, c.split(","))) for c in args.cases] if args.cases else CASES
    print(f"{'case':<16}{'g2':>5}  {'sampler':<11}{'ms/unit':>9}{'acc':>6}{'tau D2':>8}{'tau D4':>8}"
          f"{'eff D2/s':>10}{'eff D4/s':>10}")  # fmt: skip
    for p, q, dim in cases:
        for label, g2 in COUPLINGS.items():
            rows = {kind: measure(kind, p, q, dim, g2, args.seconds) for kind in ("metropolis", "hmc")}
            for kind, row in rows.items():
                print(f"({p},{q}) N={dim:<8}{g2:>5g}  {kind:<11}{1e3 * row['seconds_per_unit']:9.3f}"
                      f"{row['acceptance']:6.2f}{row['tau_trace_d2']:8.2f}{row['tau_trace_d4']:8.2f}"
                      f"{row['eff_trace_d2']:10.1f}{row['eff_trace_d4']:10.1f}", flush=True)  # fmt: skip
            ratio = rows["hmc"]["eff_trace_d2"] / rows["metropolis"]["eff_trace_d2"]
            print(f"{'':<23}HMC / Metropolis, effective samples of Tr D^2 per second: {ratio:.2f}x ({label})",
                  flush=True)  # fmt: skip


if __name__ == "__main__":
    main()
