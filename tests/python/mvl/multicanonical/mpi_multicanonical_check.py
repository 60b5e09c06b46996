"""MPI check: a multicanonical run spread over the ranks gives the run of one process.

Run under MPI, every rank running this script:

    mpirun -n 2 --oversubscribe python tests/python/mvl/multicanonical/mpi_multicanonical_check.py

(as root, Open MPI also wants OMPI_ALLOW_RUN_AS_ROOT=1 and
OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1). Rank 0 compares each run with the same
run made in one process and exits with status 0 when they agree exactly
(all but the wall time), printing what differs otherwise:

- two windows of three walkers each (six walkers: three on each of two
  ranks, on one or two threads), recording the heat kernel and the
  condensate, once straight through and once stopped after its recursion by
  a checkpoint and resumed under MPI;
- one window of three HMC walkers (two on rank 0, one on rank 1), whose
  ranks meet only between legs of the recursion's refinement and of the
  production, straight through, stopped at the end of its recursion (from
  the checkpoint of the refinement's last leg) and stopped by a Ctrl-C that
  reaches rank 0 alone in the middle of a production leg, each then resumed;
- a Ctrl-C that reaches rank 1 alone during the range chains: every rank
  stops there, none enters the recursion or a checkpoint;
- one window of three walkers with one fermion flavour at (1, 0), whose
  sign of det' D every rank records for its own walkers, and one of three
  HMC walkers with two flavours of pseudofermions at (2, 0).
"""

from __future__ import annotations

import signal
import sys
import tempfile
import warnings
from pathlib import Path
from types import SimpleNamespace

from mpi4py import MPI

import mvl
from mvl.multicanonical import range_chains, walk

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # tests/python/mvl, for its helpers
from mvl_comparison import differing_fields  # noqa: E402

CASE = dict(p=2, q=0, dim=4, g2_range=(-3.2, -2.4), g4=1.0)
# Each rank measures the heat kernel of its own walkers, by stochastic probes.
RUN = dict(sweeps=400, thermalization=20, measure_every=2, seed=21, walkers=3, windows=2, bins=24,
           iteration_sweeps=100, max_iterations=6, range_sweeps=100, progress=False,
           heat_kernel_t=[0.05, 0.5, 2.0], heat_kernel_probes=2)  # fmt: skip
# One window of HMC walkers with random trajectory lengths, whose recursion
# reaches its refinement: independent walkers in the refinement's legs (each
# adapting its own step) and in the production's.
ONE_WINDOW = dict(RUN, windows=1, sweeps=3000, sampler="hmc", integrator="omelyan", random_lengths=True,
                  trajectory_steps=5, iteration_sweeps=200, max_iterations=12, modification=0.04, flatness=0.3)
# Walkers of exp(-W - g4 Tr D^4) |det D|, which record the sign of det D.
FERMIONS = dict(p=1, q=0, dim=4, g2_range=(-3.5, -2.5), g4=1.0, fermions=1, sweeps=300, thermalization=20,
                measure_every=2, seed=23, walkers=3, bins=8, iteration_sweeps=100, max_iterations=4, range_sweeps=100,
                progress=False)  # fmt: skip
# HMC walkers of exp(-W - g4 Tr D^4) |det D|^2 by one pseudofermion field.
PSEUDOFERMIONS = dict(FERMIONS, p=2, q=0, dim=3, g2_range=(-3.0, -2.0), fermions=2, sampler="hmc", scale=0.05,
                      fermion_method="pseudofermion")


def stopped_then_resumed(comm, run, path, stage, when, ranks):
    """The run stopped in ``stage`` (a method of the walk) at its ``when``-th
    call on ``ranks``, by Ctrl-C (or KeyboardInterrupt after the call for
    ``_freeze``), then resumed from its checkpoint."""
    original, calls = getattr(walk.Walk, stage), []

    def stop_there(self, bar):
        calls.append(1)
        if stage == "_freeze":
            original(self, bar)
            raise KeyboardInterrupt
        if len(calls) == when and comm.Get_rank() in ranks:
            signal.raise_signal(signal.SIGINT)
        return original(self, bar)

    setattr(walk.Walk, stage, stop_there)
    try:
        assert mvl.run_multicanonical(**CASE, **run, comm=comm, checkpoint=path, checkpoint_every=1e-9).interrupted
    except KeyboardInterrupt:
        pass
    finally:
        setattr(walk.Walk, stage, original)
    comm.Barrier()
    return mvl.run_multicanonical(**CASE, **run, comm=comm, checkpoint=path, resume=True)


def range_stopped_on_rank_1(comm, path):
    real_chain = range_chains.run_chain

    def interrupted_on_rank_1(*args, **kwargs):
        return SimpleNamespace(interrupted=True) if comm.Get_rank() == 1 else real_chain(*args, **kwargs)

    range_chains.run_chain = interrupted_on_rank_1
    try:
        stopped = mvl.run_multicanonical(**CASE, **RUN, comm=comm, checkpoint=path)
    finally:
        range_chains.run_chain = real_chain
    everyone = comm.allgather(stopped.interrupted and stopped.iteration_flatness.size == 0 and not path.exists())
    return all(everyone)


def main() -> int:
    # 400 sweeps are too few to tunnel; this check is about the ranks, not the mixing.
    warnings.simplefilter("ignore", mvl.TunnellingWarning)
    warnings.simplefilter("ignore", mvl.FrozenChainWarning)
    warnings.simplefilter("ignore", mvl.fermions.SignProblemWarning)
    comm = MPI.COMM_WORLD
    rank = comm.Get_rank()
    folder = Path(comm.bcast(tempfile.mkdtemp() if rank == 0 else None, root=0))
    runs = {
        "spread": mvl.run_multicanonical(**CASE, **RUN, comm=comm, workers=1 + rank),
        "resumed": stopped_then_resumed(comm, RUN, folder / "windows.state", "_freeze", 0, ()),
        "one window": mvl.run_multicanonical(**CASE, **ONE_WINDOW, comm=comm, workers=1 + rank),
        "one window resumed in its refinement": stopped_then_resumed(comm, ONE_WINDOW, folder / "refining.state",
                                                                     "_freeze", 0, ()),  # fmt: skip
        "one window resumed": stopped_then_resumed(comm, ONE_WINDOW, folder / "one.state", "_production_sweep", 700,
                                                   (0,)),  # fmt: skip
    }
    range_stop = range_stopped_on_rank_1(comm, folder / "range.state")
    fermionic = {name: mvl.run_multicanonical(**run, comm=comm, workers=1 + rank)
                 for name, run in (("fermions", FERMIONS), ("pseudofermions", PSEUDOFERMIONS))}  # fmt: skip
    if rank != 0:
        return 0
    alone = {name: mvl.run_multicanonical(**CASE, **run, workers=2) for name, run in (("windows", RUN), ("one", ONE_WINDOW))}
    problems = [] if range_stop else ["a Ctrl-C on rank 1 in the range chains did not stop every rank there"]
    for name, result in runs.items():
        expected = alone["one" if name.startswith("one") else "windows"]
        result.elapsed = expected.elapsed
        if result != expected:
            problems.append(f"{name}: {', '.join(differing_fields(expected, result))}")
        if result.trace_modes is None or result.trace_modes.shape != (*result.trace_d2.shape, 2):
            problems.append(f"{name}: the condensate is not recorded")
    for name, run in (("fermions", FERMIONS), ("pseudofermions", PSEUDOFERMIONS)):
        alone_fermionic = mvl.run_multicanonical(**run, workers=2)
        fermionic[name].elapsed = alone_fermionic.elapsed
        if fermionic[name] != alone_fermionic:
            problems.append(f"{name}: {', '.join(differing_fields(alone_fermionic, fermionic[name]))}")
    signed = fermionic["fermions"]
    if signed.fermion_sign is None or signed.fermion_sign.shape != signed.trace_d2.shape:
        problems.append("fermions: the sign of det D is not recorded")
    print(f"multicanonical runs over {comm.Get_size()} ranks (and resumed under MPI) against one process: "
          f"{'identical' if not problems else 'differs in ' + '; '.join(problems)}")  # fmt: skip
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
