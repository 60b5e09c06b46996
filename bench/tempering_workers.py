"""Replica exchange on two worker threads against one.

    .venv/bin/python bench/tempering_workers.py [--sweeps 10000] [--repeats 3]

Runs the type (1, 0), N = 10 curve of the validation study (16 rungs over
g2 in [-3.9, -2.9], g4 = 1, one sweep of eigenvalue moves per sweep, a
measurement every 2 sweeps, exchanges every 10 and every sweep) alternately
on one and on two workers, and prints each pair's wall times and their
ratio. The results of a pair are checked to be identical. The machine's
other load moves both times, so the pairs run back to back and the spread
of the ratios is printed too.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import mvl

LADDER = np.round(np.linspace(-3.9, -2.9, 16), 4)


def timed(workers: int, sweeps: int, swap_every: int) -> tuple[float, mvl.TemperingResult]:
    start = time.perf_counter()
    result = mvl.run_tempering(1, 0, 10, LADDER, 1.0, sweeps=sweeps, thermalization=2000, measure_every=2,
                               swap_every=swap_every, seed=1, workers=workers, progress=False)  # fmt: skip
    return time.perf_counter() - start, result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sweeps", type=int, default=10_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    for swap_every in (10, 1):
        ratios = []
        for _ in range(args.repeats):
            (one, a), (two, b) = timed(1, args.sweeps, swap_every), timed(2, args.sweeps, swap_every)
            same = all(np.array_equal(x.trace_d2, y.trace_d2) for x, y in zip(a.chains, b.chains))
            ratios.append(two / one)
            print(f"exchanges every {swap_every:2d}: 1 worker {one:6.1f} s, 2 workers {two:6.1f} s, "
                  f"ratio {two / one:.2f}, identical: {same}", flush=True)  # fmt: skip
        print(f"exchanges every {swap_every:2d}: ratio {min(ratios):.2f} to {max(ratios):.2f}")


if __name__ == "__main__":
    main()
