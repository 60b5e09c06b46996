"""MPI smoke test: a small scan on MPIPoolExecutor gives the chains of a serial run.

Run under MPI with mpi4py.futures, so that rank 0 runs this script and the
other ranks run the chains:

    mpirun -n 3 --oversubscribe python -m mpi4py.futures tests/python/mvl/mpi_scan_check.py

(as root, Open MPI also wants OMPI_ALLOW_RUN_AS_ROOT=1 and
OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1). The worker ranks import mvl from their
own sys.path: set PYTHONPATH to test a source tree. Exits with status 0 when
every chain agrees exactly with the serial run (all fields but the wall
time), when the failing point is reported with its parameters, and when the
chains really ran on the worker ranks; prints what differs otherwise.
"""

from __future__ import annotations

import dataclasses
import os
import sys
import warnings

import mvl

POINTS = [
    *mvl.grid([(1, 0), (0, 1)], [3, 4], [-3.0, 1.0]),
    mvl.ScanPoint(1, 1, 3, -2.0, 1.0, sweeps=60, spectra=True),
    mvl.ScanPoint(1, 0, 0, 1.0, 1.0),  # refused by the extension: must be reported, not lose the rest
]
CHAIN = dict(sweeps=40, thermalization=20, measure_every=2, tune=True, tune_interval=10)
ROOT_SEED = 9_000_000_017


def where(_: object = None) -> tuple[int, int]:
    """(rank in MPI_COMM_WORLD, process id) of the process that runs this."""
    from mpi4py import MPI

    return MPI.COMM_WORLD.Get_rank(), os.getpid()


def main() -> int:
    from mpi4py import MPI
    from mpi4py.futures import MPIPoolExecutor

    problems = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", mvl.PointFailedWarning)
        with MPIPoolExecutor() as pool:
            workers = pool.num_workers
            ranks = {rank for rank, _ in pool.map(where, range(4 * workers))}
            distributed = mvl.scan(POINTS, executor=pool, seed=ROOT_SEED, progress=False, **CHAIN)
        serial = mvl.scan(POINTS, executor=mvl.InProcessExecutor(), seed=ROOT_SEED, progress=False, **CHAIN)
    if MPI.COMM_WORLD.Get_rank() in ranks or not ranks:
        problems.append(f"chains ran on ranks {sorted(ranks)}, not only on worker ranks")
    if distributed.seeds != serial.seeds:
        problems.append("the seeds differ")
    for i, (a, b) in enumerate(zip(distributed.results, serial.results)):
        if (a is None) != (b is None) or (a is not None and b is not None and a != dataclasses.replace(b, elapsed=a.elapsed)):
            problems.append(f"point {i} ({POINTS[i].describe()}) differs between MPI and serial")
    failed = [(f.index, f.point, f.error) for f in distributed.failures]
    if failed != [(len(POINTS) - 1, POINTS[-1], "ValueError")] or failed != [(f.index, f.point, f.error) for f in serial.failures]:
        problems.append(f"unexpected failures: MPI {distributed.failures}, serial {serial.failures}")
    for problem in problems:
        print(f"mpi_scan_check: FAILED: {problem}", file=sys.stderr)
    if not problems:
        print(f"mpi_scan_check: {len(POINTS) - 1} chains identical on {workers} MPI workers (ranks {sorted(ranks)}) "
              f"and serially; the failing point was reported: {distributed.failures[0]}")  # fmt: skip
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
