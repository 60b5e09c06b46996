"""Multicanonical walkers: what crosses the range of Tr D^2 fastest per CPU second.

    .venv/bin/python bench/walkers.py [--dim 10] [--seconds 120] [--rounds 6] [--variants ...]

One W for (p, q) at N = --dim on --interval (default (1, 3) on [-3.9, -3.5],
g4 = 1) is found once by mvl.run_multicanonical (no production) and kept in
--weight, so later runs reuse it. Then every variant runs --walkers walkers
under that frozen W, all on one thread, in --rounds interleaved rounds of
--seconds / --rounds CPU seconds each, so that a change of the machine's load
falls on all variants alike. HMC variants first adapt each walker's step
(target acceptance 0.8, the rule of the run's recursion) for a tenth of the
budget; the shared-step variant then gives all its walkers the geometric
mean of their steps. Printed per variant, from the part after the warm-up:
CPU seconds per sweep (trajectory), acceptance, tau_int of Tr D^2 in sweeps
(Wolff's Gamma method, mean over walkers), round trips between the points a
tenth of the range inside W's ends, and the two rates: round trips per
core-hour and independent samples of Tr D^2 per CPU second (1 / (2 tau_int
CPU seconds per sweep)), each also as a ratio to the first variant.

--speed compares, interleaved, the cost per sweep of kept against rebuilt
products (and gradient) on one walker, under W = g2 Tr D^2 with g2 the middle
of the interval (no W needs to be found): their chains are the same, so the
ratio of costs is the ratio of round trips per core-hour.
"""

from __future__ import annotations

import argparse
import math
import os
import tempfile
import time
import warnings

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _mvl  # noqa: E402
import mvl  # noqa: E402
from mvl import _engine  # noqa: E402
from mvl.chain.samplers import DEFAULT_TARGET, HMC_JITTER  # noqa: E402
from mvl.chain.tuning import next_scale  # noqa: E402
from mvl.multicanonical.canonical import round_trips  # noqa: E402

# name -> (sampler, integrator steps, integrator, random lengths, shared step); steps 0: Metropolis sweeps.
VARIANTS = {
    "metropolis": ("metropolis", 0, "leapfrog", False, False),
    "hmc-leapfrog-10": ("hmc", 10, "leapfrog", False, False),
    "hmc-leapfrog-10-shared": ("hmc", 10, "leapfrog", False, True),
    "hmc-leapfrog-random-10": ("hmc", 10, "leapfrog", True, False),
    "hmc-omelyan-5": ("hmc", 5, "omelyan", False, False),
    "hmc-omelyan-random-5": ("hmc", 5, "omelyan", True, False),
    "hmc-omelyan-random-10": ("hmc", 10, "omelyan", True, False),
}
STEP_BLOCK = 10  # trajectories between adjustments of a walker's step during the warm-up


def find_weight(args: argparse.Namespace) -> dict[str, np.ndarray]:
    if os.path.exists(args.weight):
        with np.load(args.weight) as saved:
            return dict(saved)
    p, q = args.type
    started = time.perf_counter()
    result = mvl.run_multicanonical(p, q, args.dim, tuple(args.interval), 1.0, sweeps=0, thermalization=0, walkers=2,
                                    seed=args.seed, progress=False)  # fmt: skip
    w = result.weight
    saved = {"t_first": np.float64(w.t_first), "t_last": np.float64(w.t_last), "values": w.values,
             "slope_below": np.float64(w.slope_below), "slope_above": np.float64(w.slope_above),
             "scale": np.float64(result.scale_used)}  # fmt: skip
    np.savez(args.weight, **saved)
    print(f"W found in {time.perf_counter() - started:.0f} s (converged: {result.converged}); kept in {args.weight}")
    return saved


class Variant:
    """The walkers of one variant, their series and their CPU time."""

    def __init__(self, name: str, args: argparse.Namespace, w: dict[str, np.ndarray], keep_products: bool) -> None:
        self.name = name
        kind, self.steps, integrator, random_lengths, self.shared = VARIANTS[name]
        self.hmc = kind == "hmc"
        p, q = args.type
        self.operators = [_mvl.DiracOperator(p, q, args.dim) for _ in range(args.walkers)]
        for k, dirac in enumerate(self.operators):
            _engine.randomize(dirac, 1000 + k)
        # Metropolis: the tuned scale of the run; HMC: a first step, adapted below.
        self.step = np.full(args.walkers, float(w["scale"]) if not self.hmc else 0.01)
        self.samplers = [
            _engine.Multicanonical(float(w["t_first"]), float(w["t_last"]), w["values"], float(w["slope_below"]),
                                   float(w["slope_above"]), 1.0, float(self.step[k]), 1, args.seed + 17 * k,
                                   self.steps, HMC_JITTER if self.hmc else 0.0, integrator=integrator,
                                   random_lengths=random_lengths, keep_products=keep_products)
            for k in range(args.walkers)
        ]  # fmt: skip
        self.trace_d2: list[list[float]] = [[] for _ in range(args.walkers)]
        self.accepted = 0.0
        self.cpu = 0.0
        self.sweeps = 0

    def run(self, cpu_seconds: float, record: bool) -> None:
        start = time.process_time()
        while time.process_time() - start < cpu_seconds:
            rates, t2, _, _ = _engine.update_replicas(self.samplers, self.operators, 1)
            if record:
                for series, value in zip(self.trace_d2, t2):
                    series.append(value)
                self.accepted += float(np.mean(rates))
                self.sweeps += 1
        if record:
            self.cpu += time.process_time() - start

    def adapt(self, cpu_seconds: float) -> None:
        """HMC: adapt each walker's step; then share the geometric mean if asked."""
        start = time.process_time()
        while time.process_time() - start < cpu_seconds:
            accepted = np.zeros(len(self.samplers))
            for _ in range(STEP_BLOCK):
                accepted += _engine.update_replicas(self.samplers, self.operators, 1)[0]
            self.step = np.array([next_scale(s, a / STEP_BLOCK, DEFAULT_TARGET["hmc"]) for s, a in zip(self.step, accepted)])
            self._set_steps()
        if self.shared:
            self.step[:] = math.exp(np.mean(np.log(self.step)))
            self._set_steps()

    def _set_steps(self) -> None:
        for sampler, step in zip(self.samplers, self.step):
            _engine.set_settings(sampler, math.nan, 1.0, float(step), 1)

    def summary(self, low: float, high: float) -> dict[str, float]:
        per_sweep = self.cpu / self.sweeps  # CPU seconds per sweep of all walkers
        walkers = len(self.samplers)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            taus = [mvl.gamma_method(np.array(s)).tau_int for s in self.trace_d2]
        trips = sum(round_trips(np.array(s), low, high) for s in self.trace_d2)
        tau = float(np.mean(taus))
        return {
            "sweeps": self.sweeps, "cpu_per_sweep": per_sweep / walkers, "acceptance": self.accepted / self.sweeps,
            "tau": tau, "trips": trips, "trips_per_core_hour": trips / (self.cpu / 3600.0),
            "samples_per_second": 1.0 / (2.0 * tau * per_sweep / walkers),
            "steps": " ".join(f"{s:.3g}" for s in self.step) if self.hmc else "-",
        }  # fmt: skip


def compare(args: argparse.Namespace, w: dict[str, np.ndarray]) -> None:
    variants = [Variant(name, args, w, keep_products=True) for name in args.variants]
    warm = 0.1 * args.seconds
    for variant in variants:
        if variant.hmc:
            variant.adapt(warm)
        else:
            variant.run(warm, record=False)
    for round_ in range(args.rounds):
        for variant in variants:
            variant.run(args.seconds / args.rounds, record=True)
        print(f"round {round_ + 1} of {args.rounds} done, load {os.getloadavg()[0]:.2f}", flush=True)
    span = float(w["t_last"] - w["t_first"])
    low, high = float(w["t_first"]) + 0.1 * span, float(w["t_last"]) - 0.1 * span
    rows = [(v.name, v.summary(low, high)) for v in variants]
    base = rows[0][1]
    print(f"\n(p, q) = {tuple(args.type)}, N = {args.dim}, {args.walkers} walkers per variant, one thread, "
          f"{args.seconds:.0f} CPU s each after the warm-up; round trips between T2 = {low:.4g} and {high:.4g}")  # fmt: skip
    print(f"{'variant':<24}{'sweeps':>8}{'ms/sweep':>10}{'acc':>6}{'tau_int':>9}{'trips':>7}"
          f"{'trips/core-h':>14}{'ratio':>7}{'indep/s':>9}{'ratio':>7}  steps")  # fmt: skip
    for name, r in rows:
        print(f"{name:<24}{r['sweeps']:>8}{1e3 * r['cpu_per_sweep']:>10.3f}{r['acceptance']:>6.2f}{r['tau']:>9.1f}"
              f"{r['trips']:>7}{r['trips_per_core_hour']:>14.0f}"
              f"{r['trips_per_core_hour'] / max(base['trips_per_core_hour'], 1e-300):>7.2f}"
              f"{r['samples_per_second']:>9.3f}{r['samples_per_second'] / base['samples_per_second']:>7.2f}  {r['steps']}")  # fmt: skip


def speed(args: argparse.Namespace) -> None:
    """Cost per sweep, kept against rebuilt products, interleaved on one walker each."""
    print(f"\nkept against rebuilt products, (p, q) = {tuple(args.type)}, N = {args.dim}: CPU ms per sweep (trajectory)")
    g2 = 0.5 * sum(args.interval)
    w = {"t_first": np.float64(0.0), "t_last": np.float64(1e6), "values": np.array([0.0, g2 * 1e6]),
         "slope_below": np.float64(g2), "slope_above": np.float64(g2), "scale": np.float64(0.05)}  # fmt: skip
    one = argparse.Namespace(**{**vars(args), "walkers": 1})
    for name in ("metropolis", "hmc-leapfrog-10", "hmc-omelyan-random-5"):
        pair = [Variant(name, one, w, keep_products=keep) for keep in (False, True)]
        for variant in pair:
            variant.step[:] = 0.005
            if variant.hmc:
                variant._set_steps()
        for _ in range(args.rounds):
            for variant in pair:
                variant.run(args.seconds / args.rounds / 4, record=True)
        rebuilt, kept = (1e3 * v.cpu / v.sweeps for v in pair)
        print(f"{name:<24} rebuilt {rebuilt:8.3f}  kept {kept:8.3f}  speed-up {rebuilt / kept:5.2f}x")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--type", type=int, nargs=2, default=[1, 3])
    parser.add_argument("--dim", type=int, default=10)
    parser.add_argument("--interval", type=float, nargs=2, default=[-3.9, -3.5])
    parser.add_argument("--walkers", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=120.0, help="CPU seconds per variant after the warm-up")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--weight", default=None, help="file of W (default walkers_W_<p><q>_N<dim>.npz in the temporary directory)")
    parser.add_argument("--variants", nargs="+", default=list(VARIANTS), choices=list(VARIANTS))
    parser.add_argument("--speed", action="store_true", help="only kept against rebuilt products")
    args = parser.parse_args()
    if args.speed:
        print(f"load average at start {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
        speed(args)
        return
    if args.weight is None:
        args.weight = os.path.join(tempfile.gettempdir(), f"walkers_W_{args.type[0]}{args.type[1]}_N{args.dim}.npz")
    w = find_weight(args)
    print(f"load average at start {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    compare(args, w)


if __name__ == "__main__":
    main()
