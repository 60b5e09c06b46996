"""``python -m mvl scan``: one chain per parameter point, on the chosen executor."""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import secrets
import sys
import warnings
from collections.abc import Iterator
from pathlib import Path

from ..io.state import check_writable
from ..scan import InProcessExecutor, PointFailedWarning, default_executor, grid, remove_checkpoint_folder, save_scan, scan
from .options import (
    EXECUTORS,
    EXIT_ERROR,
    ROWS,
    Parser,
    add_chain_length_options,
    add_chain_tune_options,
    add_checkpoint_options,
    add_coupling_options,
    add_tuning_options,
    checkpoint_path,
    g2_values,
    non_negative_int,
    positive_int,
    warnings_in_output,
)
from .table import print_table, varying_coupling


def add_parser(commands: argparse._SubParsersAction[Parser]) -> None:
    scan = commands.add_parser(
        "scan",
        help="run one chain per parameter point, on many cores or machines, into one HDF5 file",
        description="Run one tuned or untuned chain for every combination of the given types, sizes "
        "and couplings, in parallel, and write all of them to one HDF5 file, a table of observables "
        "and a plot against g2 (or g4). The seed of each point is derived from --seed, so the same "
        "command gives the same chains on any executor. A point that fails is reported and the "
        "others are kept; the exit status is then 1.",
        epilog="examples: python -m mvl scan --type 1 0 -N 6 8 --g2-range -4.5 -1.5 13 --g4 1 "
        "--thermalization 2000 --sweeps 20000 --measure-every 10 --tune --seed 1 -o scan.h5;  "
        "on a cluster: mpirun -n 17 python -m mpi4py.futures -m mvl scan --executor mpi ...",
    )
    model = scan.add_argument_group("the points (every combination)")
    model.add_argument("--type", nargs=2, type=int, action="append", required=True, metavar=("P", "Q"),
                       dest="types", help="Clifford type (p, q), repeatable")  # fmt: skip
    model.add_argument("-N", "--dim", nargs="+", type=positive_int, required=True, dest="dims",
                       help="sizes N of the random matrices")  # fmt: skip
    add_coupling_options(model, "values of g2", "values of the coupling of Tr D^4 (default 1)")
    chain = scan.add_argument_group("each chain")
    add_chain_length_options(chain)
    add_chain_tune_options(chain)
    add_tuning_options(chain, by_fermions=True)
    chain.add_argument("--spectra", action="store_true", help="also record the eigenvalues of D")
    chain.add_argument("--seed", type=non_negative_int,
                       help="root seed from which every point's seed is derived (default: random, printed)")  # fmt: skip
    where = scan.add_argument_group("where the chains run")
    where.add_argument("--executor", choices=EXECUTORS, default="process",
                       help="process: a pool over this machine's cores (default); serial: one after the other "
                       "in this process; mpi: mpi4py.futures.MPIPoolExecutor (start under mpirun with "
                       "'python -m mpi4py.futures -m mvl scan ...'); dask: a dask.distributed cluster")  # fmt: skip
    where.add_argument("--workers", type=positive_int, metavar="K",
                       help="processes of the process pool (default: one per core)")  # fmt: skip
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="with --executor dask: the scheduler to connect to (default: a local cluster)")  # fmt: skip
    scan.add_argument("-o", "--output", type=Path, required=True, help="the HDF5 file to write")
    scan.add_argument("-O", "--observable", action="append", choices=list(ROWS), dest="observables",
                      help="observable to plot, repeatable (default trace_d2); each plot is written beside "
                      "the output as STEM_OBSERVABLE.png")  # fmt: skip
    scan.add_argument("--no-progress", action="store_true", help="do not show the progress bar")
    add_checkpoint_options(scan, "folder of finished points and point checkpoints")


@contextlib.contextmanager
def _executor(args: argparse.Namespace) -> Iterator[concurrent.futures.Executor | None]:
    """The executor chosen on the command line (None: the scan's own process pool)."""
    if args.executor == "process":
        yield default_executor(args.workers)
    elif args.executor == "serial":
        yield InProcessExecutor()
    elif args.executor == "mpi":
        try:
            from mpi4py.futures import MPIPoolExecutor
        except ImportError:
            raise OSError("--executor mpi needs mpi4py (pip install 'mvl[mpi]')") from None
        with MPIPoolExecutor() as pool:
            yield pool
    else:
        try:
            from distributed import Client
        except ImportError:
            raise OSError("--executor dask needs dask.distributed (pip install 'mvl[dask]')") from None
        client = Client(args.scheduler) if args.scheduler else Client(n_workers=args.workers)  # type: ignore[no-untyped-call]
        with client:
            yield client.get_executor()  # type: ignore[no-untyped-call]


def command(args: argparse.Namespace) -> int:
    from .. import plots

    couplings = g2_values(args, least=1)
    points = grid([tuple(t) for t in args.types], args.dims, couplings, args.g4)
    check_writable(args.output, "scan file")
    checkpoint = checkpoint_path(args)
    seed = args.seed if args.seed is not None or args.resume else secrets.randbits(63)
    print(f"scan of {len(points)} points, root seed {'from the checkpoint' if seed is None else seed}, executor {args.executor}", file=sys.stderr)
    with _executor(args) as executor, warnings.catch_warnings(), warnings_in_output():
        warnings.simplefilter("ignore", PointFailedWarning)  # each failure is printed below, each frozen chain marked
        outcome = scan(
            points, executor=executor, seed=seed,
            sweeps=args.sweeps, thermalization=args.thermalization, measure_every=args.measure_every,
            scale=args.scale, tune=args.tune, target_acceptance=args.target_acceptance,
            tune_interval=args.tune_interval, spectra=args.spectra, start=args.start, sampler=args.sampler,
            trajectory_steps=args.trajectory_steps, eigenvalue_sweeps=args.eigenvalue_sweeps or 0,
            progress=False if args.no_progress else None, checkpoint=checkpoint, checkpoint_every=args.checkpoint_every, resume=args.resume,
        )  # fmt: skip
    for failure in outcome.failures:
        print(f"mvl scan: failed: {failure}", file=sys.stderr)
    save_scan(outcome, args.output)
    if outcome.ok and checkpoint is not None:
        remove_checkpoint_folder(checkpoint)
    done = [(Path(f"{args.output}#{i}"), r) for i, r in enumerate(outcome.results) if r is not None]
    if done:
        print_table(done, sys.stdout)
    print(f"saved {args.output}: {len(done)} of {len(points)} points in {outcome.elapsed:.1f} s")
    chains = outcome.completed()
    if chains:
        against = varying_coupling(chains)
        for name in args.observables or ["trace_d2"]:
            figure_path = args.output.with_name(f"{args.output.stem}_{name}.png")
            plots.plot_scan(chains, name, against=against).savefig(figure_path, dpi=120)
            print(f"wrote {figure_path}")
    return 0 if outcome.ok else EXIT_ERROR
