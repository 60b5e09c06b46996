"""MPI check: a multicanonical run spread over the ranks gives the run of one process.

Run under MPI, every rank running this script:

    mpirun -n 2 --oversubscribe python tests/python/mvl/multicanonical/mpi_multicanonical_check.py

(as root, Open MPI also wants OMPI_ALLOW_RUN_AS_ROOT=1 and
OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1). Two windows of three walkers each (six
walkers: three on each of two ranks, on one or two threads), recording the
heat kernel, once straight through and once stopped after its recursion by
a checkpoint and resumed under MPI. Rank 0 compares both with the same run made in one process and
exits with status 0 when they agree exactly (all but the wall time),
printing what differs otherwise.
"""

from __future__ import annotations

import sys
import tempfile
import warnings
from pathlib import Path

from mpi4py import MPI

import mvl
from mvl.multicanonical import walk

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # tests/python/mvl, for its helpers
from mvl_comparison import differing_fields  # noqa: E402

CASE = dict(p=2, q=0, dim=4, g2_range=(-3.2, -2.4), g4=1.0)
# Each rank measures the heat kernel of its own walkers, by stochastic probes.
RUN = dict(sweeps=400, thermalization=20, measure_every=2, seed=21, walkers=3, windows=2, bins=24,
           iteration_sweeps=100, max_iterations=6, range_sweeps=100, progress=False,
           heat_kernel_t=[0.05, 0.5, 2.0], heat_kernel_probes=2)  # fmt: skip


def main() -> int:
    # 400 sweeps are too few to tunnel; this check is about the ranks, not the mixing.
    warnings.simplefilter("ignore", mvl.TunnellingWarning)
    comm = MPI.COMM_WORLD
    rank = comm.Get_rank()
    spread = mvl.run_multicanonical(**CASE, **RUN, comm=comm, workers=1 + rank)
    folder = comm.bcast(tempfile.mkdtemp() if rank == 0 else None, root=0)
    path = Path(folder) / "muca.state"
    # Stop at the end of the recursion (the checkpoint is written there), then resume.
    original = walk.Walk._freeze

    def stop_when_frozen(self, bar):
        original(self, bar)
        raise KeyboardInterrupt

    walk.Walk._freeze = stop_when_frozen
    try:
        mvl.run_multicanonical(**CASE, **RUN, comm=comm, checkpoint=path, checkpoint_every=1e-9)
    except KeyboardInterrupt:
        pass
    walk.Walk._freeze = original
    comm.Barrier()
    resumed = mvl.run_multicanonical(**CASE, **RUN, comm=comm, checkpoint=path, resume=True)
    if rank != 0:
        return 0
    alone = mvl.run_multicanonical(**CASE, **RUN, workers=2)
    problems = []
    for name, result in (("spread", spread), ("resumed", resumed)):
        result.elapsed = alone.elapsed
        if result != alone:
            problems.append(f"{name}: {', '.join(differing_fields(alone, result))}")
    print(f"multicanonical run over {comm.Get_size()} ranks (and resumed under MPI) against one process: "
          f"{'identical' if not problems else 'differs in ' + '; '.join(problems)}")  # fmt: skip
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
