"""Walkers under a frozen multicanonical weight with and without collective moves: round trips per core-second.

    .venv/bin/python bench/collective_moves.py run.h5 --trajectories 40000 --walkers 4 --workers 4 \\
        --rounds 0 1 [--histogram docs/collective_moves_histogram.png]

``run.h5`` is a multicanonical run (``mvl.run_multicanonical`` or
``bench/muca_target.py``) whose weight W is taken frozen, with its sampler
(HMC with its integrator, step size and step counts). Every walker starts from
the same configuration, thermalised under W from the identity for
``--thermalization`` trajectories, and then makes ``--trajectories``
trajectories, each followed by ``--rounds`` rounds of collective moves
(``mvl._engine.collective_moves``: the trace mode of each H-type matrix, then
the dilatation D -> r D, all drawn exactly under W). Tr D^2 and the length m
of the condensate c = (Tr H_k / N) are recorded after every trajectory. For
each choice of rounds it prints the round trips of each walker between the two
peaks of P(Tr D^2) at the equal-height point of the run (their Tr D^2 from
the run's own samples), the core-seconds (process time, all threads) and
trajectories per round trip, and their ratios to the first choice; tau_int of
Tr D^2 and of m; and, along Tr D^2, the occupancy and the distribution of m
(the joint histogram, written as a PNG with ``--histogram``). One line of JSON.
"""

from __future__ import annotations

import argparse
import json
import time

import numpy as np

import _mvl
import mvl
from mvl import _engine
from mvl.chain.samplers import HMC_JITTER
from mvl.multicanonical import load_multicanonical
from mvl.multicanonical.canonical import round_trips

# Bins of Tr D^2 / N^2 and of m in the joint histogram.
T2_BINS, M_BINS = 30, 30


def thermalised_start(run, trajectories, seed):
    """The matrices after ``trajectories`` trajectories under the run's W from the identity."""
    sampler = walker_sampler(run, seed)
    dirac = _mvl.DiracOperator(run.parameters.p, run.parameters.q, run.parameters.dim)
    for _ in range(trajectories):
        _engine.update(sampler, dirac)
    return _engine.get_matrices(dirac)


def walker_sampler(run, seed):
    par, w = run.parameters, run.weight
    return _engine.Multicanonical(w.t_first, w.t_last, w.values, w.slope_below, w.slope_above, par.g4, run.scale_used, 1,
                                  seed, par.trajectory_steps, HMC_JITTER,
                                  integrator=par.integrator, random_lengths=par.random_lengths,
                                  keep_products=True)  # fmt: skip


def walk(run, start, rounds, walkers, trajectories, workers, seed):
    """Tr D^2 and m of every walker after every trajectory, and the process time taken."""
    par = run.parameters
    samplers = [walker_sampler(run, seed + k) for k in range(walkers)]
    operators = [_mvl.DiracOperator(par.p, par.q, par.dim) for _ in range(walkers)]
    for op in operators:
        _engine.set_matrices(op, start)
    t2 = np.empty((walkers, trajectories))
    m = np.empty((walkers, trajectories))
    begin = time.process_time()
    for t in range(trajectories):
        _, t2[:, t], _, _ = _engine.update_replicas(samplers, operators, workers, 0, False, rounds)
        m[:, t] = [np.linalg.norm(_engine.condensate(op)) for op in operators]
    return t2, m, time.process_time() - begin


def along_t2(t2, m, dim, edges_t2, edges_m):
    """The joint histogram of (Tr D^2 / N^2, m) and, per bin of Tr D^2, the
    occupancy and the dip of P(m) (smoothed over three bins) between its two
    highest maxima of at least a tenth of its largest: the least value between
    them over the lower one, 1 for a single maximum (no barrier in m)."""
    joint, _, _ = np.histogram2d((t2 / dim**2).ravel(), m.ravel(), bins=[edges_t2, edges_m])
    dips = []
    for row in joint:
        smooth = np.convolve(row, [0.25, 0.5, 0.25], mode="same")
        peaks = [k for k in range(1, row.size - 1)
                 if smooth[k] >= smooth[k - 1] and smooth[k] > smooth[k + 1] and smooth[k] >= 0.1 * smooth.max()]
        if len(peaks) < 2 or row.sum() < 1000:
            dips.append(1.0)
            continue
        a, b = sorted(sorted(peaks, key=lambda k: smooth[k])[-2:])
        dips.append(float(smooth[a:b + 1].min() / min(smooth[a], smooth[b])))
    return joint, joint.sum(axis=1) / joint.sum(), np.asarray(dips)


def plot(path, histograms, edges_t2, edges_m, labels):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(histograms), figsize=(5.2 * len(histograms), 4.2), squeeze=False)
    for ax, joint, label in zip(axes[0], histograms, labels):
        density = joint / joint.sum()
        shown = np.where(density > 0, np.log10(np.maximum(density, 1e-300)), np.nan)
        image = ax.pcolormesh(edges_t2, edges_m, shown.T, cmap="viridis", shading="flat")
        ax.set_xlabel("Tr D^2 / N^2")
        ax.set_ylabel("m = |c|")
        ax.set_title(label)
        fig.colorbar(image, ax=ax, label="log10 P")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("run", help="a multicanonical run (.h5) whose weight is taken frozen")
    parser.add_argument("--trajectories", type=int, default=40_000, help="trajectories per walker and choice")
    parser.add_argument("--thermalization", type=int, default=2000)
    parser.add_argument("--walkers", type=int, default=4)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, nargs="+", default=[0, 1], help="rounds of collective moves to compare")
    parser.add_argument("--seed", type=int, default=37)
    parser.add_argument("--histogram", help="write the joint histogram of (Tr D^2 / N^2, m) of each choice here")
    args = parser.parse_args()

    run = load_multicanonical(args.run)
    par = run.parameters
    low, high = run.tunnelling_thresholds()
    start = thermalised_start(run, args.thermalization, args.seed)
    edges_t2 = np.linspace(run.weight.t_first, run.weight.t_last, T2_BINS + 1) / par.dim**2
    edges_m = np.linspace(0.0, 0.6, M_BINS + 1)
    report = {"type": [par.p, par.q], "dim": par.dim, "thresholds_t2_over_n2": [low / par.dim**2, high / par.dim**2],
              "walkers": args.walkers, "trajectories": args.trajectories, "sampler": par.sampler,
              "integrator": par.integrator, "trajectory_steps": par.trajectory_steps, "step": run.scale_used,
              "choices": []}  # fmt: skip
    histograms = []
    for rounds in args.rounds:
        t2, m, seconds = walk(run, start, rounds, args.walkers, args.trajectories, args.workers, args.seed + 1000)
        trips = [round_trips(row, low, high) for row in t2]
        joint, occupancy, dips = along_t2(t2, m, par.dim, edges_t2, edges_m)
        histograms.append(joint)
        total = max(sum(trips), 1)
        report["choices"].append({
            "rounds": rounds, "round_trips": trips, "core_seconds": seconds,
            "core_seconds_per_round_trip": seconds / total,
            "trajectories_per_round_trip": args.walkers * args.trajectories / total,
            "tau_int_trace_d2": float(np.mean([mvl.gamma_method(row).tau_int for row in t2])),
            "tau_int_m": float(np.mean([mvl.gamma_method(row).tau_int for row in m])),
            "occupancy_along_t2": occupancy.round(4).tolist(), "dip_of_p_m_along_t2": dips.round(3).tolist(),
            "mean_m_along_t2": [float(np.average(0.5 * (edges_m[1:] + edges_m[:-1]), weights=row)) if row.sum() else
                                None for row in joint],
        })  # fmt: skip
    base = report["choices"][0]
    for choice in report["choices"]:
        choice["ratio_core_seconds_per_round_trip"] = choice["core_seconds_per_round_trip"] / base["core_seconds_per_round_trip"]
        choice["ratio_trajectories_per_round_trip"] = choice["trajectories_per_round_trip"] / base["trajectories_per_round_trip"]
    if args.histogram:
        plot(args.histogram, histograms, edges_t2, edges_m,
             [f"({par.p}, {par.q}) N = {par.dim}, {r} rounds of collective moves" for r in args.rounds])
    print(json.dumps(report))


if __name__ == "__main__":
    main()
