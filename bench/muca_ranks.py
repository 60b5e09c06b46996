"""Multicanonical walkers on MPI ranks: the production's pace of each rank against a lone walker.

    .venv/bin/python bench/muca_ranks.py [--ranks 1 2 4 8] [--dim 12] [--sweeps 3000] [--repeats 2]

For each count k of --ranks, runs k ranks under mpirun, one walker and one
thread per rank, a multicanonical run of (p, q) = --type at N = --dim on
--interval (HMC, Omelyan, random trajectory lengths: the trajectories of the
ranks differ in length, as in the validation runs) whose recursion is cut
short (one look): twice, without and with --sweeps production sweeps, from
the same seed. The difference of the two wall times is the production's; a
rank's pace is its sweeps per second of it. k = 1 is the lone walker. On a
machine whose cores are shared the load alone slows k busy processes, so
the same k lone walkers are also run at once, as k separate processes with
no MPI, and the slowest one's pace is printed: what the machine gives k
walkers that never meet. Printed per k: the ranks' pace, its ratio to the
lone walker's and to the k lone walkers' at once, and the load average.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
import warnings

from mvl.multicanonical import walkers

OMPI = {"OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1", "OPENBLAS_NUM_THREADS": "1"}


def child(args: argparse.Namespace) -> None:
    """Under mpirun: the two runs; rank 0 prints the production's pace."""
    from mpi4py import MPI

    import mvl

    warnings.simplefilter("ignore")
    walkers.LEG_SECONDS = args.leg_seconds
    comm = MPI.COMM_WORLD
    size = comm.Get_size()  # 1 for a lone walker, started without mpirun
    common = dict(walkers=size, workers=1, seed=args.seed, sampler="hmc", integrator="omelyan", random_lengths=True,
                  trajectory_steps=5, thermalization=0, iteration_sweeps=200, max_iterations=1, range_sweeps=200,
                  progress=False, comm=comm if size > 1 else None)  # fmt: skip
    times = []
    for sweeps in (0, args.sweeps):
        comm.Barrier()
        start = time.perf_counter()
        mvl.run_multicanonical(*args.type, args.dim, tuple(args.interval), 1.0, sweeps=sweeps, **common)
        comm.Barrier()
        times.append(time.perf_counter() - start)
    if comm.Get_rank() == 0:
        print(f"PACE {args.sweeps / (times[1] - times[0]):.3f}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--type", type=int, nargs=2, default=[1, 3])
    parser.add_argument("--dim", type=int, default=12)
    parser.add_argument("--interval", type=float, nargs=2, default=[-3.8, -3.55])
    parser.add_argument("--ranks", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--sweeps", type=int, default=3000)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--leg-seconds", type=float, default=walkers.LEG_SECONDS,
                        help="the wall time of a leg between two meetings of the ranks")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    env = {**os.environ, **OMPI}
    print(f"(p, q) = {tuple(args.type)}, N = {args.dim}, HMC Omelyan with random lengths (mean 5 steps), "
          f"{args.sweeps} production sweeps per rank, legs of {args.leg_seconds} s, {os.cpu_count()} cores")
    print(f"{'ranks':>6}{'sweeps/s':>10}{'/lone':>7}{'k lone at once':>16}{'/them':>7}  load (1 min) before, after")
    child_args = [sys.executable, __file__, "--child", "--type", *map(str, args.type), "--dim", str(args.dim),
                  "--interval", *map(str, args.interval), "--sweeps", str(args.sweeps), "--seed", str(args.seed),
                  "--leg-seconds", str(args.leg_seconds)]
    lone = None
    for _ in range(args.repeats):
        for k in args.ranks:
            before = os.getloadavg()[0]
            ranks = pace_of(subprocess.run(["mpirun", "-n", str(k), "--bind-to", "none", "--oversubscribe", *child_args],
                                           env=env, capture_output=True, text=True, check=True).stdout)  # fmt: skip
            alone = [subprocess.Popen(child_args, env=env, stdout=subprocess.PIPE, text=True) for _ in range(k)]
            slowest = min(pace_of(process.communicate()[0]) for process in alone)
            lone = ranks if k == 1 else lone
            ratio = f"{ranks / lone:7.2f}" if lone else "      -"
            print(f"{k:>6}{ranks:>10.1f}{ratio}{slowest:>16.1f}{ranks / slowest:>7.2f}  {before:.1f}, "
                  f"{os.getloadavg()[0]:.1f}", flush=True)


def pace_of(output: str) -> float:
    return float(next(line for line in output.splitlines() if line.startswith("PACE")).split()[1])


if __name__ == "__main__":
    main()
