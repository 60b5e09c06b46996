"""A multicanonical run against a wall-clock budget: round trips and the errors of chi it reaches.

    .venv/bin/python bench/muca_target.py --dim 16 --interval -3.8 -3.55 --budget 1200 \\
        --walkers 2 --windows 1 --workers 2 [--sampler hmc --integrator omelyan --random-lengths] -o run.h5
        [--heat-kernel-t 0.03 10 12 [--heat-kernel-probes 2]] [--fermions K [--fermion-method pseudofermion]]
        [--range-sweeps 2000]
    mpiexec -n 2 .venv/bin/python bench/muca_target.py --mpi --workers 1 ...

The run (range chains, recursion and production, all included) is stopped as
Ctrl-C stops it when ``--budget`` seconds of wall time have passed (or ends
earlier after ``--sweeps`` production sweeps); what it measured until then is
analysed as a user would: round trips of every walker between the two peaks
of P(Tr D^2) at the equal-height point (a walker carries one configuration
through all windows), chi over 201 points of the interval with its largest
relative error, the maximum of chi, the equal-height point, Delta F, the
exchanges between windows and the run's warnings. With ``--heat-kernel-t``
every measurement also records the heat-kernel trace on a geometric grid of
t (:meth:`mvl.MulticanonicalResult.heat_kernel_by_phase` reads it). Prints one line of JSON
(rank 0) and writes the run to ``-o``. Round trips per core-hour count the
cores as ``ranks x workers``.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import time
import warnings

import numpy as np

import mvl


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--type", type=int, nargs=2, default=[1, 3])
    parser.add_argument("--dim", type=int, default=16)
    parser.add_argument("--interval", type=float, nargs=2, default=[-3.8, -3.55])
    parser.add_argument("--budget", type=float, default=1200.0, help="wall seconds for the whole run")
    parser.add_argument("--sweeps", type=int, default=10_000_000, help="production sweeps per walker at most")
    parser.add_argument("--thermalization", type=int, default=2000)
    parser.add_argument("--range-sweeps", type=int, default=2000,
                        help="sweeps of each canonical chain at the interval's ends (and as many to thermalise)")
    parser.add_argument("--measure-every", type=int, default=10)
    parser.add_argument("--walkers", type=int, default=2)
    parser.add_argument("--windows", type=int, default=1)
    parser.add_argument("--overlap", type=float, default=0.5)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--sampler", default="metropolis")
    parser.add_argument("--trajectory-steps", type=int, default=10)
    parser.add_argument("--integrator", default="leapfrog")
    parser.add_argument("--random-lengths", action="store_true")
    parser.add_argument("--heat-kernel-t", type=float, nargs=3, metavar=("T_MIN", "T_MAX", "COUNT"),
                        help="record the heat-kernel trace on COUNT geometric points of [T_MIN, T_MAX]")
    parser.add_argument("--heat-kernel-probes", type=int, help="stochastic probes (0: eigenvalues; default: by size)")
    parser.add_argument("--fermions", type=int, default=0, help="flavours k: the weight carries |det' D|^k")
    parser.add_argument("--fermion-method", choices=("dense", "pseudofermion"),
                        help="HMC walkers' determinant: dense force or pseudofermions (default: the library's)")
    parser.add_argument("--start", default="identity")
    parser.add_argument("--seed", type=int, default=16)
    parser.add_argument("--mpi", action="store_true", help="spread the walkers over MPI.COMM_WORLD")
    parser.add_argument("--label", default="")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args()

    comm, rank, ranks = None, 0, 1
    if args.mpi:
        from mpi4py import MPI

        comm = MPI.COMM_WORLD
        rank, ranks = comm.Get_rank(), comm.Get_size()
    # Started in the background, the process inherits SIGINT as ignored, and the
    # run then keeps going on Ctrl-C: restore Python's handler so the deadline stops it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if rank == 0:  # the deadline is rank 0's Ctrl-C; every rank stops after the same sweep
        signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))
        signal.setitimer(signal.ITIMER_REAL, args.budget)
    sweeps = args.sweeps - args.sweeps % args.measure_every
    heat_kernel_t = None
    if args.heat_kernel_t is not None:
        t_min, t_max, count = args.heat_kernel_t
        heat_kernel_t = np.geomspace(t_min, t_max, int(count))
    began, cpu_began = time.perf_counter(), time.process_time()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = mvl.run_multicanonical(
            *args.type, args.dim, tuple(args.interval), 1.0, sweeps=sweeps, thermalization=args.thermalization,
            measure_every=args.measure_every, range_sweeps=args.range_sweeps, seed=args.seed, walkers=args.walkers,
            windows=args.windows, overlap=args.overlap, workers=args.workers, sampler=args.sampler, trajectory_steps=args.trajectory_steps,
            integrator=args.integrator, random_lengths=args.random_lengths, start=args.start, comm=comm,
            fermions=args.fermions, fermion_method=args.fermion_method,
            progress=False, heat_kernel_t=heat_kernel_t, heat_kernel_probes=args.heat_kernel_probes,
        )  # fmt: skip
        wall, cpu = time.perf_counter() - began, time.process_time() - cpu_began
        signal.setitimer(signal.ITIMER_REAL, 0.0)
        if rank != 0:
            return
        mvl.save_multicanonical(result, args.output)
        summary = analyse(result)
    cores = ranks * args.workers
    trips = summary["round_trips"]
    print(json.dumps({
        "label": args.label, "type": args.type, "dim": args.dim, "interval": args.interval, "walkers": args.walkers,
        "windows": args.windows, "ranks": ranks, "workers": args.workers, "sampler": args.sampler,
        "trajectory_steps": args.trajectory_steps, "integrator": args.integrator, "random_lengths": args.random_lengths,
        "start": args.start, "range_sweeps": args.range_sweeps, "fermions": args.fermions,
        "fermion_method": result.parameters.fermion_method, "seed": args.seed, "wall": round(wall, 1),
        "cpu_rank0": round(cpu, 1), "cores": cores,
        "round_trips_per_core_hour": round(sum(trips) / (cores * wall / 3600.0), 1), **summary,
        "warnings": sorted({str(w.message)[:160] for w in caught}), "load": os.getloadavg()[0],
    }), flush=True)  # fmt: skip


def analyse(result: mvl.MulticanonicalResult) -> dict[str, object]:
    if result.measurements == 0:  # the recursion took the whole budget: nothing to reweight
        return {"converged": result.converged, "looks": int(result.iteration_flatness.size),
                "production_sweeps_per_walker": 0, "round_trips": []}  # fmt: skip
    n2 = float(result.parameters.dim) ** 2
    curve = result.reweighted_curve()
    relative = curve.susceptibility_error / curve.susceptibility
    found = result.coexistence()
    peak = max(curve.peaks, key=lambda k: k.chi.mean) if curve.peaks else None
    production = result.measurements * result.parameters.measure_every
    trips = result.round_trips()
    return {
        "converged": result.converged, "looks": int(result.iteration_flatness.size),
        "production_sweeps_per_walker": production, "round_trips": trips,
        "sweeps_per_round_trip": round(production * len(trips) / max(sum(trips), 1)),
        "thresholds": [round(t / n2, 4) for t in result.tunnelling_thresholds()],
        "units": int(result.units().count), "chi_max_relative_error": round(float(np.max(relative)), 4),
        "points_above_5_percent": int(np.count_nonzero(relative > 0.05)),
        "g2_pc": None if peak is None else mvl.analysis.format_with_error(peak.g2.mean, peak.g2.error),
        "chi_max": None if peak is None else mvl.analysis.format_with_error(peak.chi.mean, peak.chi.error),
        "equal_height": None if found is None else mvl.analysis.format_with_error(found.g2.mean, found.g2.error),
        "delta_f": None if found is None else mvl.analysis.format_with_error(found.barrier.mean, found.barrier.error),
        "latent_gap": None if found is None else mvl.analysis.format_with_error(found.latent_gap.mean / n2,
                                                                                found.latent_gap.error / n2),
        "swaps": [f"{a}/{t}" for a, t in zip(result.swap_accepted, result.swap_attempts)],
        "interrupted": result.interrupted,
    }  # fmt: skip


if __name__ == "__main__":
    main()
