"""MPI check: replica exchange spread over the ranks gives the run of one process,
without fermions, with one flavour (whose rungs record the sign of det D and
the sector) and with a ladder in the number of flavours (whose exchanges need
log|det' D| of every replica).

Run under MPI, every rank running this script:

    mpirun -n 2 --oversubscribe python tests/python/mvl/tempering/mpi_tempering_check.py

(as root, Open MPI also wants OMPI_ALLOW_RUN_AS_ROOT=1 and
OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1). Each rank holds its own replicas; rank 0
compares the result with the same run made in one process and exits with
status 0 when they agree exactly (all but the wall time), printing what
differs otherwise.
"""

from __future__ import annotations

import sys
import warnings
from pathlib import Path

from mpi4py import MPI

import mvl

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # tests/python/mvl, for its helpers
from mvl_comparison import differing_fields  # noqa: E402

ARGS = (1, 3, 3, [-3.0, -2.6, -2.2, -1.8, -1.4], 1.0)
OPTIONS = dict(sweeps=200, thermalization=40, measure_every=4, swap_every=2, seed=12, tune_interval=10,
               spectra=True, workers=1, progress=False)  # fmt: skip
# Rungs of exp(-S) |det D| at (1, 0), which record the sign of det D.
FERMION_ARGS = (1, 0, 4, [-3.5, -3.0, -2.5], 1.0)
FERMION_OPTIONS = dict(sweeps=100, thermalization=20, measure_every=2, seed=13, fermions=1, workers=1,
                       progress=False)  # fmt: skip
# Rungs of k = 0, 1, 2 flavours at (0, 3).
LADDER_ARGS = (0, 3, 3, [-0.5, -0.5, -0.5], 1.0)
LADDER_OPTIONS = dict(sweeps=100, thermalization=20, measure_every=2, seed=14, fermions=[0, 1, 2], workers=1,
                      progress=False)  # fmt: skip


def main() -> int:
    # 200 sweeps are too few for every replica to cross the ladder; this
    # check is about the ranks, not the mixing.
    warnings.simplefilter("ignore", mvl.ExchangeWarning)
    warnings.simplefilter("ignore", mvl.fermions.SignProblemWarning)
    warnings.simplefilter("ignore", mvl.FrozenChainWarning)  # replicas that kept their sector in 100 sweeps
    comm = MPI.COMM_WORLD
    runs = {"bosonic": (ARGS, OPTIONS), "fermionic": (FERMION_ARGS, FERMION_OPTIONS),
            "flavour ladder": (LADDER_ARGS, LADDER_OPTIONS)}
    spread = {name: mvl.run_tempering(*args, comm=comm, **options) for name, (args, options) in runs.items()}
    if comm.Get_rank() != 0:
        return 0
    problems = []
    for name, (args, options) in runs.items():
        alone = mvl.run_tempering(*args, **options)
        spread[name].elapsed = alone.elapsed
        for a, b in zip(spread[name].chains, alone.chains):
            a.elapsed = b.elapsed
        problems += [f"{name}: {field}" for field in differing_fields(spread[name], alone)]
        problems += [f"{name}: chain of rung {r}" for r, (a, b) in enumerate(zip(spread[name].chains, alone.chains))
                     if a != b]  # fmt: skip
    if any(chain.fermion_sign is None for chain in spread["fermionic"].chains):
        problems.append("fermionic: the sign of det D is not recorded")
    print(f"tempering over {comm.Get_size()} ranks against one process: "
          f"{'identical' if not problems else 'differs in ' + ', '.join(problems)}")  # fmt: skip
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
