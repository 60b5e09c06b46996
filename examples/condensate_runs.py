"""One replica-exchange run of the condensate study against a wall-clock budget.

    .venv/bin/python examples/condensate_runs.py --type 2 0 --dim 16 --ladder -3.1 -2.5 10 \\
        --budget 900 --seed 2016 -o t20_N16.h5

Replicas on an evenly spaced ladder of g2 (g4 = 1) sweep by HMC with tuned
step sizes from random starts; every measurement records Tr D^2, Tr D^4 and
the condensate of the H-type matrices. The run stops (as after a Ctrl-C)
when ``--budget`` seconds of wall time have passed and writes what it has;
its file records the sweeps it made. examples/condensate_study.py reads the
files and reweights the condensate, its susceptibility and its Binder
cumulant over g2 (docs/validation/condensate.md).
"""

from __future__ import annotations

import argparse
import os
import signal

import numpy as np

import mvl
from mvl.tempering import run_tempering


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--type", nargs=2, type=int, required=True, metavar=("P", "Q"))
    parser.add_argument("--dim", type=int, required=True)
    parser.add_argument("--ladder", nargs=3, type=float, required=True, metavar=("START", "STOP", "COUNT"))
    parser.add_argument("--budget", type=float, required=True, help="wall seconds for the whole run")
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--sampler", default="hmc", choices=("hmc", "metropolis"))
    parser.add_argument("--eigenvalue-sweeps", type=int, default=0)
    parser.add_argument("--thermalization", type=int, default=1000)
    parser.add_argument("--measure-every", type=int, default=5)
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args()
    start, stop, count = args.ladder
    ladder = np.linspace(start, stop, int(count)).tolist()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))
    signal.setitimer(signal.ITIMER_REAL, args.budget)
    result = run_tempering(*args.type, args.dim, ladder, 1.0, sweeps=args.measure_every * 10**7,
                           thermalization=args.thermalization, measure_every=args.measure_every,
                           sampler=args.sampler, eigenvalue_sweeps=args.eigenvalue_sweeps, start="random",
                           seed=args.seed, workers=args.workers, progress=False)  # fmt: skip
    signal.setitimer(signal.ITIMER_REAL, 0.0)
    mvl.save_tempering(result, args.output)
    print(f"{args.output}: {result.chains[0].measurements} measurements per rung in {result.elapsed:.0f} s, "
          f"round trips {result.round_trips.tolist()}")  # fmt: skip


if __name__ == "__main__":
    main()
