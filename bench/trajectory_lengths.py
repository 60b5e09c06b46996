"""Walkers under a frozen multicanonical weight with HMC trajectories of several lengths: core-seconds per round trip.

    .venv/bin/python bench/trajectory_lengths.py run.h5 --choices 5 10 20 10:1.3 --walkers 3 --seconds 600
    .venv/bin/python bench/trajectory_lengths.py run.h5 --choices 5 --trim 0.1

``run.h5`` is a multicanonical run of HMC walkers (``mvl.run_multicanonical``
or ``bench/muca_target.py``) whose weight W is taken frozen with its step
size, integrator and random lengths. Each of ``--choices``, STEPS or
STEPS:FACTOR (the mean number of integrator steps of a trajectory, and a
factor on the run's step size, 1 by default), runs ``--walkers`` walkers, in
one process each and all choices at once, from one configuration thermalised
under W, for ``--seconds`` of process time per walker. Longer trajectories
at the same step keep the energy error per trajectory bounded (the
integrators are symplectic) and cost in proportion to their length, so a
choice pays if its round trips between the two peaks of P(Tr D^2) at the
equal-height point grow faster than its length. Printed per choice: the
acceptance, round trips per walker, trajectories and core-seconds per round
trip, tau_int of Tr D^2 in trajectories, and the ratio of core-seconds per
round trip to the first choice. One line of JSON at the end.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # one core per walker, also in the spawned processes

import numpy as np  # noqa: E402

import _mvl  # noqa: E402
import mvl  # noqa: E402
from mvl import _engine  # noqa: E402
from mvl.chain.samplers import HMC_JITTER  # noqa: E402
from mvl.multicanonical import load_multicanonical  # noqa: E402
from mvl.multicanonical.canonical import round_trips  # noqa: E402
from mvl.multicanonical.weight import WeightTable  # noqa: E402

# Trajectories between two looks at the process clock.
CHUNK = 50


def trimmed(run, trim):
    """The run's W on [low - trim (high - low), high + trim (high - low)] around the two
    peaks low, high at the equal-height point, continued beyond by its mean slopes
    near the new ends: the W of a run on a narrower interval of g2 (None: W itself)."""
    w = run.weight
    if trim is None:
        return w
    low, high = run.tunnelling_thresholds()
    first, last = max(w.t_first, low - trim * (high - low)), min(w.t_last, high + trim * (high - low))
    nodes = np.linspace(first, last, w.values.size)
    span = 0.1 * (last - first)  # the slopes beyond from chords over a tenth of the range: W's nodes are noisy
    return WeightTable(first, last, w(nodes), slope_below=float((w(first + span) - w(first)) / span),
                       slope_above=float((w(last) - w(last - span)) / span))


def sampler_of(run, steps, seed, factor=1.0, trim=None):
    par, w = run.parameters, trimmed(run, trim)
    step = factor * run.scale_used
    return _engine.Multicanonical(w.t_first, w.t_last, w.values, w.slope_below, w.slope_above, par.g4, step, 1,
                                  seed, steps, HMC_JITTER, integrator=par.integrator,
                                  random_lengths=par.random_lengths, keep_products=True)  # fmt: skip


def thermalised(path, trajectories, seed):
    run = load_multicanonical(path)
    par = run.parameters
    sampler = sampler_of(run, par.trajectory_steps, seed)
    dirac = _mvl.DiracOperator(par.p, par.q, par.dim)
    for _ in range(trajectories):
        _engine.update(sampler, dirac)
    return _engine.get_matrices(dirac)


def walker(job):
    """Tr D^2 after every trajectory of one walker, its acceptance and process time."""
    path, start, (steps, factor), trim, seconds, seed = job
    run = load_multicanonical(path)
    par = run.parameters
    sampler = sampler_of(run, steps, seed, factor, trim)
    dirac = _mvl.DiracOperator(par.p, par.q, par.dim)
    _engine.set_matrices(dirac, start)
    series, accepted = [], 0.0
    begin = time.process_time()
    while time.process_time() - begin < seconds:
        for _ in range(CHUNK):
            rates, t2, _, _ = _engine.update_replicas([sampler], [dirac], 1)
            accepted += rates[0]
            series.append(t2[0])
    return np.asarray(series), accepted / len(series), time.process_time() - begin


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("run", help="a multicanonical run of HMC walkers (.h5) whose weight is taken frozen")
    parser.add_argument("--choices", nargs="+", default=["5", "10", "20"],
                        help="STEPS or STEPS:FACTOR, mean steps per trajectory and a factor on the step size")
    parser.add_argument("--trim", type=float, help="W cut to this fraction of the gap beyond each peak (a narrower interval)")
    parser.add_argument("--walkers", type=int, default=3, help="walkers per choice, a process each")
    parser.add_argument("--seconds", type=float, default=600.0, help="process time per walker")
    parser.add_argument("--thermalization", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=41)
    args = parser.parse_args()
    choices = [(int(c.split(":")[0]), float(c.split(":")[1]) if ":" in c else 1.0) for c in args.choices]

    run = load_multicanonical(args.run)
    par = run.parameters
    low, high = run.tunnelling_thresholds()
    start = thermalised(args.run, args.thermalization, args.seed)
    jobs = [(args.run, start, steps, args.trim, args.seconds, args.seed + 100 * i + w)
            for i, steps in enumerate(choices) for w in range(args.walkers)]  # fmt: skip
    with multiprocessing.get_context("spawn").Pool(len(jobs)) as pool:
        results = pool.map(walker, jobs)
    report = {"type": [par.p, par.q], "dim": par.dim, "integrator": par.integrator, "random_lengths": par.random_lengths,
              "step": run.scale_used, "trim": args.trim, "thresholds": [low, high], "seconds": args.seconds, "choices": []}  # fmt: skip
    print(f"({par.p}, {par.q}) N = {par.dim}, step {run.scale_used:.4g}, {par.integrator}, "
          f"random lengths {par.random_lengths}, {args.walkers} walkers x {args.seconds:.0f} s per choice")
    print(f"{'steps':>6}{'factor':>7}{'accept':>8}{'round trips':>16}{'traj/trip':>11}{'core-s/trip':>13}{'tau_int':>9}{'ratio':>7}")
    for i, (steps, factor) in enumerate(choices):
        mine = results[i * args.walkers:(i + 1) * args.walkers]
        trips = [round_trips(series, low, high) for series, _, _ in mine]
        total = max(sum(trips), 1)
        seconds = sum(s for _, _, s in mine)
        choice = {"steps": steps, "step_factor": factor, "acceptance": float(np.mean([a for _, a, _ in mine])), "round_trips": trips,
                  "trajectories_per_round_trip": sum(len(s) for s, _, _ in mine) / total,
                  "core_seconds_per_round_trip": seconds / total,
                  "tau_int_trace_d2": float(np.mean([mvl.gamma_method(s).tau_int for s, _, _ in mine]))}  # fmt: skip
        report["choices"].append(choice)
        ratio = choice["core_seconds_per_round_trip"] / report["choices"][0]["core_seconds_per_round_trip"]
        print(f"{steps:>6}{factor:>7.2f}{choice['acceptance']:>8.3f}{str(trips):>16}{choice['trajectories_per_round_trip']:>11.0f}"
              f"{choice['core_seconds_per_round_trip']:>13.2f}{choice['tau_int_trace_d2']:>9.1f}{ratio:>7.2f}")
    print(json.dumps(report))


if __name__ == "__main__":
    main()
