"""Peak resident memory of a chain that streams its spectra to its file.

    .venv/bin/python bench/stream_memory.py [--type P Q] [-N DIM] [--spectra COUNT]

runs one chain of type (1, 3), N = 20 by default, taking COUNT spectra
(20000 by default: 1600 eigenvalues each) into a chain file in a temporary
folder, and prints the resident memory as the run goes, its peak, and how
much it grew per spectrum over the second half of the run, beside the size
of the spectra written. A run that kept its spectra in memory would grow by
the size of one spectrum per measurement.
"""

from __future__ import annotations

import argparse
import os
import resource
import tempfile
import time
from pathlib import Path

import mvl


def resident_mb() -> float:
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / 2**20


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--type", nargs=2, type=int, default=[1, 3], metavar=("P", "Q"))
    parser.add_argument("-N", "--dim", type=int, default=20)
    parser.add_argument("--spectra", type=int, default=20_000, help="measurements, each with its spectrum")
    args = parser.parse_args()
    p, q = args.type
    side = 2 ** ((p + q) // 2) * args.dim**2
    samples: list[tuple[int, float]] = []
    started = time.perf_counter()

    def watch(i: int, _: dict[str, float]) -> None:
        if i % max(1, args.spectra // 20) == 0 or i == args.spectra - 1:
            samples.append((i + 1, resident_mb()))
            print(f"{i + 1:7d} spectra  {resident_mb():8.1f} MB resident  {time.perf_counter() - started:8.0f} s",
                  flush=True)  # fmt: skip

    with tempfile.TemporaryDirectory() as folder:
        output = Path(folder) / "chain.h5"
        mvl.run_chain(p, q, args.dim, -2.5, 1.0, sweeps=args.spectra, thermalization=0, measure_every=1,
                      spectra=True, seed=1, output=output, progress=False, callback=watch)  # fmt: skip
        written = output.stat().st_size / 2**20
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    half = [s for s in samples if s[0] >= args.spectra // 2]
    slope = (half[-1][1] - half[0][1]) / max(1, half[-1][0] - half[0][0]) * 1024 if len(half) > 1 else float("nan")
    print(f"type ({p}, {q}), N = {args.dim}: {args.spectra} spectra of {side} eigenvalues "
          f"({args.spectra * side * 8 / 2**20:.0f} MB as float64, {written:.0f} MB in the compressed file)")  # fmt: skip
    print(f"peak resident memory {peak:.0f} MB; growth over the second half {slope:.2f} KB per spectrum "
          f"(one spectrum is {side * 8 / 1024:.1f} KB)")  # fmt: skip


if __name__ == "__main__":
    main()
