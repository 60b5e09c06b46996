"""Command line: ``python -m mvl run | scan | temper | table | plot | spectral``."""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import math
import secrets
import sys
import warnings
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any, NoReturn, TextIO

from . import __version__
from .analysis import format_with_error
import numpy as np

from .chain import DERIVED, OBSERVABLES, ChainResult, run_chain
from .samplers import SAMPLERS
from .scan import (
    InProcessExecutor,
    PointFailedWarning,
    default_executor,
    grid,
    remove_checkpoint_folder,
    save_scan,
    scan,
)
from .state import check_writable
from .storage import load

# Executors that `scan --executor` can make.
EXECUTORS = ("process", "serial", "mpi", "dask")

EXIT_ERROR = 1  # the command could not do its work
EXIT_USAGE = 2  # the command line itself is wrong
EXIT_INTERRUPTED = 130  # stopped by Ctrl-C (128 + SIGINT)

_ROWS = {**OBSERVABLES, **DERIVED}
_SHORT = {"acceptance": "acceptance", "action": "S", "trace_d2": "Tr D^2", "trace_d4": "Tr D^4", "susceptibility": "chi"}


class _Parser(argparse.ArgumentParser):
    """Reports a bad command line on one line, with a pointer to --help."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _non_negative_int(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {value}")
    return value


# argparse names the converter in its message ("invalid _positive_int value").
_positive_int.__name__ = "positive integer"
_non_negative_int.__name__ = "non-negative integer"


def _add_chain_length_options(group: argparse._ArgumentGroup) -> None:
    """How long a chain runs and how often it is measured (run and scan alike)."""
    group.add_argument("--sweeps", type=_non_negative_int, required=True, metavar="N",
                       help="sweeps after thermalisation (a multiple of --measure-every)")  # fmt: skip
    group.add_argument("--thermalization", "--therm", type=_non_negative_int, required=True, metavar="N",
                       help="sweeps discarded before measuring")  # fmt: skip
    group.add_argument("--measure-every", type=_positive_int, default=1, metavar="K",
                       help="measure after every K-th sweep (default 1)")  # fmt: skip


def _add_coupling_options(model: argparse._ArgumentGroup, values: str, g4_help: str) -> None:
    """--g2 or --g2-range, and --g4, each taking several values (scan and temper alike)."""
    g2 = model.add_mutually_exclusive_group(required=True)
    g2.add_argument("--g2", nargs="+", type=float, metavar="G2", help=f"the {values}: couplings of Tr D^2")
    g2.add_argument("--g2-range", nargs=3, type=float, metavar=("START", "STOP", "COUNT"),
                    help=f"COUNT evenly spaced {values} from START to STOP, both included")  # fmt: skip
    model.add_argument("--g4", nargs="+", type=float, default=[1.0], metavar="G4", help=g4_help)


def _add_tuning_options(group: argparse._ArgumentGroup) -> None:
    """The settings of --tune and the choice of sampler (run, scan and temper alike)."""
    group.add_argument("--target-acceptance", type=float, metavar="RATE",
                       help="acceptance rate aimed at by --tune (default 0.4 for Metropolis, 0.8 for HMC)")  # fmt: skip
    group.add_argument("--sampler", choices=SAMPLERS, default="metropolis",
                       help="metropolis: single-entry updates (default); hmc: Hybrid Monte Carlo, where a sweep is "
                       "one trajectory and the scale is the leapfrog step size")  # fmt: skip
    group.add_argument("--trajectory-steps", type=_positive_int, default=10, metavar="STEPS",
                       help="leapfrog steps per HMC trajectory (default 10)")  # fmt: skip
    group.add_argument("--eigenvalue-sweeps", type=_non_negative_int, metavar="K",
                       help="sweeps of eigenvalue moves after every sweep, types (1, 0) and (0, 1) only; needed "
                       "near and beyond their transition (default: 1 for temper on those types, else 0)")  # fmt: skip
    group.add_argument("--tune-interval", type=_positive_int, default=10, metavar="SWEEPS",
                       help="sweeps between scale adjustments with --tune (default 10)")  # fmt: skip


def _add_checkpoint_options(parser: argparse.ArgumentParser, what: str) -> None:
    """Checkpoints and resume (run and scan alike)."""
    group = parser.add_argument_group("checkpoints")
    group.add_argument("--checkpoint", type=Path, metavar="PATH",
                       help=f"keep the {what} here, written atomically as the run goes "
                       "(default: the output path with '.ckpt' appended); removed once the output is written")  # fmt: skip
    group.add_argument("--checkpoint-every", type=float, default=60.0, metavar="SECONDS",
                       help="wall time between checkpoints (default 60)")  # fmt: skip
    group.add_argument("--resume", action="store_true",
                       help="continue the interrupted run from its checkpoint: same command, same result "
                       "as if it had never stopped")  # fmt: skip


def _checkpoint_path(args: argparse.Namespace) -> Path | None:
    if args.checkpoint is not None:
        return Path(args.checkpoint)
    output: Path | None = args.output
    return None if output is None else output.with_name(output.name + ".ckpt")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="python -m mvl",
        description="Monte Carlo simulation of random Dirac operators of fuzzy spectral triples, "
        "sampled with weight exp(-S), S = g2 Tr D^2 + g4 Tr D^4.",
    )
    parser.add_argument("--version", action="version", version=f"mvl {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = commands.add_parser(
        "run",
        help="run one Markov chain and print its observables with errors",
        description="Run one Markov chain: thermalise, then measure S, Tr D^2, Tr D^4 and the "
        "acceptance rate every few sweeps, and print means with errors from the autocorrelation "
        "analysis. A sweep makes as many single-entry Metropolis proposals as the random matrices "
        "have real degrees of freedom. Ctrl-C stops the run after the current chunk and keeps "
        "what was measured (saved, with -o, as an incomplete run).",
        epilog="example: python -m mvl run --type 1 0 -N 8 --g2 -2.5 --g4 1 --thermalization 2000 "
        "--sweeps 20000 --measure-every 10 --tune --spectra -o chain.h5",
    )
    geometry = run.add_argument_group("the model")
    geometry.add_argument("--type", nargs=2, type=int, required=True, metavar=("P", "Q"),
                          help="Clifford type (p, q) of the fuzzy geometry, e.g. --type 1 0")  # fmt: skip
    geometry.add_argument("-N", "--dim", type=_positive_int, required=True, help="size N of the random matrices")
    geometry.add_argument("--g2", type=float, required=True, help="coupling of Tr D^2")
    geometry.add_argument("--g4", type=float, default=1.0, help="coupling of Tr D^4 (default 1)")
    chain = run.add_argument_group("the chain")
    _add_chain_length_options(chain)
    chain.add_argument("--seed", type=int, help="random seed, 0 to 4294967295 (default: random, printed)")
    chain.add_argument("--spectra", action="store_true", help="also record the eigenvalues of D at each measurement")
    proposals = run.add_argument_group("the proposals")
    proposals.add_argument("--scale", type=float, default=0.2,
                           help="width of the proposed change of a matrix entry (default 0.2); "
                           "with --tune, the starting value")  # fmt: skip
    proposals.add_argument("--tune", action="store_true",
                           help="tune the scale during thermalisation to the target acceptance, then freeze it")  # fmt: skip
    _add_tuning_options(proposals)
    run.add_argument("-o", "--output", type=Path,
                     help="write the result to this HDF5 file, each measurement as it is taken")  # fmt: skip
    run.add_argument("--no-progress", action="store_true", help="do not show the progress bar")
    _add_checkpoint_options(run, "chain's checkpoint file")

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
    model.add_argument("-N", "--dim", nargs="+", type=_positive_int, required=True, dest="dims",
                       help="sizes N of the random matrices")  # fmt: skip
    _add_coupling_options(model, "values of g2", "values of the coupling of Tr D^4 (default 1)")
    chain = scan.add_argument_group("each chain")
    _add_chain_length_options(chain)
    chain.add_argument("--scale", type=float, default=0.2, help="proposal scale (default 0.2); with --tune, the start")
    chain.add_argument("--tune", action="store_true", help="tune the proposal scale during thermalisation")
    _add_tuning_options(chain)
    chain.add_argument("--spectra", action="store_true", help="also record the eigenvalues of D")
    chain.add_argument("--seed", type=_non_negative_int,
                       help="root seed from which every point's seed is derived (default: random, printed)")  # fmt: skip
    where = scan.add_argument_group("where the chains run")
    where.add_argument("--executor", choices=EXECUTORS, default="process",
                       help="process: a pool over this machine's cores (default); serial: one after the other "
                       "in this process; mpi: mpi4py.futures.MPIPoolExecutor (start under mpirun with "
                       "'python -m mpi4py.futures -m mvl scan ...'); dask: a dask.distributed cluster")  # fmt: skip
    where.add_argument("--workers", type=_positive_int, metavar="K",
                       help="processes of the process pool (default: one per core)")  # fmt: skip
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="with --executor dask: the scheduler to connect to (default: a local cluster)")  # fmt: skip
    scan.add_argument("-o", "--output", type=Path, required=True, help="the HDF5 file to write")
    scan.add_argument("-O", "--observable", action="append", choices=list(_ROWS), dest="observables",
                      help="observable to plot, repeatable (default trace_d2); each plot is written beside "
                      "the output as STEM_OBSERVABLE.png")  # fmt: skip
    scan.add_argument("--no-progress", action="store_true", help="do not show the progress bar")
    _add_checkpoint_options(scan, "folder of finished points and point checkpoints")

    _add_temper_parser(commands)

    table = commands.add_parser(
        "table",
        help="print the observables of saved runs with errors",
        description="Print, for each saved run, the mean and error of the acceptance rate, S, "
        "Tr D^2, Tr D^4 and the susceptibility chi = var(Tr D^2)/N^2.",
    )
    table.add_argument("files", nargs="+", type=Path, metavar="FILE", help="HDF5 files written by 'run'")

    plot = commands.add_parser(
        "plot",
        help="plot saved runs",
        description="For each saved run, plot the spectral density (if spectra were recorded) "
        "and the history and autocorrelation of each chosen observable; for two or more runs, "
        "also plot each chosen observable with error bars against the coupling that varies.",
    )
    plot.add_argument("files", nargs="+", type=Path, metavar="FILE", help="HDF5 files written by 'run'")
    plot.add_argument("-O", "--observable", action="append", choices=list(_ROWS), dest="observables",
                      help="observable to plot, repeatable (default trace_d2)")  # fmt: skip
    plot.add_argument("--against", choices=("g2", "g4"),
                      help="coupling on the x axis of the scan plot (default: the one that varies)")  # fmt: skip
    plot.add_argument("--out-dir", type=Path, default=Path("."), help="directory for the PNG files (default: here)")
    _add_spectral_command(commands)
    return parser


def _add_temper_parser(commands: Any) -> None:
    temper = commands.add_parser(
        "temper",
        help="replica exchange over a ladder of g2: curves across a transition, with errors",
        description="Run one replica per g2 of the ladder, exchanging configurations between "
        "neighbouring rungs every few sweeps, so that chains cross the phase transitions at which "
        "single chains stick. Writes all rungs and the bookkeeping of the exchange to one HDF5 file, "
        "prints a table per rung and the maxima of the reweighted susceptibility, and writes plots: "
        "Tr D^2/N^2 and chi against g2 with the reweighted curves, the replicas' paths and the "
        "exchange acceptance.",
        epilog="example: python -m mvl temper --type 1 0 -N 10 --g2-range -3.9 -2.9 16 --g4 1 "
        "--thermalization 2000 --sweeps 40000 --measure-every 10 --seed 1 -o temper.h5 --out-dir plots",
    )
    model = temper.add_argument_group("the ladder")
    model.add_argument("--type", nargs=2, type=int, required=True, metavar=("P", "Q"), help="Clifford type (p, q)")
    model.add_argument("-N", "--dim", type=_positive_int, required=True, help="size N of the random matrices")
    _add_coupling_options(model, "rungs", "coupling of Tr D^4: one value, or one per rung (default 1)")
    chain = temper.add_argument_group("the replicas")
    _add_chain_length_options(chain)
    chain.add_argument("--swap-every", type=_positive_int, default=1, metavar="K",
                       help="sweeps between exchange attempts (default 1)")  # fmt: skip
    chain.add_argument("--scale", type=float, default=0.2, help="starting proposal scale (default 0.2)")
    chain.add_argument("--no-tune", action="store_true", help="keep the proposal scale fixed")
    _add_tuning_options(chain)
    chain.add_argument("--tune-ladder", action="store_true",
                       help="move the interior rungs during thermalisation towards equal exchange acceptance")  # fmt: skip
    chain.add_argument("--start", choices=("identity", "random"), default="identity",
                       help="the replicas' first configuration (default identity)")  # fmt: skip
    chain.add_argument("--spectra", action="store_true", help="also record the eigenvalues of D")
    chain.add_argument("--seed", type=_non_negative_int, help="root seed (default: random, printed)")
    chain.add_argument("--workers", type=_positive_int, metavar="K", help="threads (default: one per core)")
    chain.add_argument("--mpi", action="store_true",
                       help="spread the replicas over the ranks of MPI_COMM_WORLD (start with mpirun -n K python "
                       "-m mvl temper --mpi ...); rank 0 writes the results; no checkpoints across ranks")  # fmt: skip
    temper.add_argument("-o", "--output", type=Path, required=True, help="the HDF5 file to write")
    temper.add_argument("--out-dir", type=Path, help="folder of the plots (default: beside the output)")
    temper.add_argument("--no-progress", action="store_true", help="do not show the progress bar")
    _add_checkpoint_options(temper, "run's checkpoint file")


def _mpi_world() -> Any:
    try:
        from mpi4py import MPI
    except ImportError:
        raise OSError("--mpi needs mpi4py (pip install 'mvl[mpi]')") from None
    return MPI.COMM_WORLD


def _run_temper(args: argparse.Namespace, ladder: list[float], seed: int | None, checkpoint: Path | None,
                comm: Any) -> Any:  # fmt: skip
    from .tempering import run_tempering

    p, q = args.type
    return run_tempering(
        p, q, args.dim, ladder, args.g4[0] if len(args.g4) == 1 else args.g4,
        sweeps=args.sweeps, thermalization=args.thermalization, measure_every=args.measure_every,
        swap_every=args.swap_every, seed=seed, scale=args.scale, tune=not args.no_tune,
        target_acceptance=args.target_acceptance, tune_interval=args.tune_interval, tune_ladder=args.tune_ladder,
        spectra=args.spectra, start=args.start, workers=args.workers, sampler=args.sampler,
        trajectory_steps=args.trajectory_steps, eigenvalue_sweeps=args.eigenvalue_sweeps,
        progress=False if args.no_progress or comm is not None else None,
        checkpoint=checkpoint, checkpoint_every=args.checkpoint_every, resume=args.resume, comm=comm,
    )  # fmt: skip


def _command_temper(args: argparse.Namespace) -> int:
    from . import tempering_plots
    from .reweighting import reweight
    from .tempering import save_tempering

    ladder = _g2_values(args, least=2)
    out_dir = args.out_dir if args.out_dir is not None else args.output.parent
    check_writable(args.output, "tempering file")
    with contextlib.suppress(OSError):
        out_dir.mkdir(parents=True, exist_ok=True)
    check_writable(out_dir / f"{args.output.stem}_curves.png", "plot")
    comm = _mpi_world() if args.mpi else None
    seed = args.seed if args.seed is not None or args.resume else secrets.randbits(63)
    checkpoint = _checkpoint_path(args) if comm is None or comm.Get_size() == 1 else args.checkpoint
    if comm is not None:
        seed = comm.bcast(seed)  # one root seed for all ranks
        if comm.Get_rank() != 0:
            _run_temper(args, ladder, seed, checkpoint, comm)
            return 0
    result = _run_temper(args, ladder, seed, checkpoint, comm)
    print(f"tempering over {len(ladder)} rungs, root seed {result.parameters.seed}")
    save_tempering(result, args.output)
    if checkpoint is not None and result.complete:
        checkpoint.unlink(missing_ok=True)
    rows = [(Path(f"{args.output}#{r}"), chain) for r, chain in enumerate(result.chains)]
    _table(rows, sys.stdout)
    accept = ", ".join(f"{a:.2f}" for a in result.swap_acceptance)
    print(f"exchange acceptance per pair: {accept}")
    trip = "none completed" if math.isnan(result.round_trip_sweeps) else f"{result.round_trip_sweeps:.0f} sweeps"
    print(f"round trips per replica: {result.round_trips.tolist()}; mean round trip: {trip}")
    written = []
    if min(chain.measurements for chain in result.chains) >= 40:
        curve = reweight(result)
        for peak in curve.peaks:
            print(f"maximum of chi: g2_pc = {format_with_error(peak.g2.mean, peak.g2.error)}, "
                  f"chi_max = {format_with_error(peak.chi.mean, peak.chi.error)}")  # fmt: skip
        if not curve.peaks:
            print("maximum of chi: none inside the ladder")
        written.append(out_dir / f"{args.output.stem}_curves.png")
        tempering_plots.plot_tempering_curves(result, curve).savefig(written[-1], dpi=120)
    if result.chains[0].measurements:
        written.append(out_dir / f"{args.output.stem}_replicas.png")
        tempering_plots.plot_replica_paths(result).savefig(written[-1], dpi=120)
        written.append(out_dir / f"{args.output.stem}_exchange.png")
        tempering_plots.plot_swap_acceptance(result).savefig(written[-1], dpi=120)
    print(f"saved {args.output}{'' if result.complete else ' (incomplete: interrupted)'}")
    for path in written:
        print(f"wrote {path}")
    return EXIT_INTERRUPTED if result.interrupted else 0


def _summary(result: ChainResult, out: TextIO) -> None:
    par = result.parameters
    print(f"type ({par.p}, {par.q}), N = {par.dim}, g2 = {par.g2:g}, g4 = {par.g4:g}, seed {par.seed}", file=out)
    print(
        f"{par.thermalization} thermalisation sweeps, {result.measurements} measurements "
        f"every {par.measure_every} sweeps, {result.elapsed:.1f} s",
        file=out,
    )
    how = f"tuned to acceptance {par.target_acceptance:g}" if par.tune else "fixed"
    print(f"proposal scale {result.scale_used:.4g} ({how})", file=out)
    if result.measurements < 2:
        print("too few measurements for errors", file=out)
        return
    print(f"{'':12}{'mean ± error':>28}  {'tau_int [measurements]':>24}", file=out)
    for name, label in _SHORT.items():
        e = result.estimate(name)
        tau = "(jackknife)" if math.isnan(e.tau_int) else format_with_error(e.tau_int, e.tau_int_error)
        print(f"{label:12}{format_with_error(e.mean, e.error):>28}  {tau:>24}", file=out)


def _table(results: Sequence[tuple[Path, ChainResult]], out: TextIO) -> None:
    heads = ["type", "N", "g2", "g4", "meas."] + [_SHORT[name] for name in _SHORT]
    rows = []
    for path, r in results:
        par = r.parameters
        row = [f"({par.p},{par.q})", str(par.dim), f"{par.g2:g}", f"{par.g4:g}", str(r.measurements)]
        if r.measurements >= 2:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                row += [format_with_error(e.mean, e.error) for e in map(r.estimate, _SHORT)]
            for warning in caught:  # say which file each warning is about
                print(f"mvl: warning: {path}: {warning.message}", file=sys.stderr)
        else:
            row += ["-"] * len(_SHORT)
        if not r.complete:
            row[4] += "*"
        rows.append(row)
    widths = [max(len(h), *(len(row[i]) for row in rows)) for i, h in enumerate(heads)]
    print("  ".join(h.rjust(w) for h, w in zip(heads, widths)), file=out)
    for row in rows:
        print("  ".join(c.rjust(w) for c, w in zip(row, widths)), file=out)
    if any(not r.complete for _, r in results):
        print("* interrupted run: fewer measurements than planned", file=out)


def _command_run(args: argparse.Namespace) -> int:
    p, q = args.type
    checkpoint = _checkpoint_path(args)
    result = run_chain(
        p, q, args.dim, args.g2, args.g4,
        sweeps=args.sweeps, thermalization=args.thermalization, measure_every=args.measure_every,
        scale=args.scale, tune=args.tune, target_acceptance=args.target_acceptance,
        tune_interval=args.tune_interval, seed=args.seed, spectra=args.spectra, sampler=args.sampler,
        trajectory_steps=args.trajectory_steps, eigenvalue_sweeps=args.eigenvalue_sweeps or 0,
        progress=False if args.no_progress else None, output=args.output,
        checkpoint=checkpoint, checkpoint_every=args.checkpoint_every, resume=args.resume,
    )  # fmt: skip
    if result.interrupted:
        print(f"mvl: interrupted after {result.measurements} of {result.parameters.measurements} "
              f"measurements{'; continue it with --resume' if checkpoint else ''}", file=sys.stderr)  # fmt: skip
    _summary(result, sys.stdout)
    if args.output is not None:
        state = "" if result.complete else " (incomplete: interrupted)"
        print(f"saved {args.output}{state}")
    if checkpoint is not None and result.complete:
        checkpoint.unlink(missing_ok=True)
    return EXIT_INTERRUPTED if result.interrupted else 0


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


def _g2_values(args: argparse.Namespace, least: int) -> list[float]:
    """The couplings of --g2, or the evenly spaced ones of --g2-range."""
    if args.g2 is not None:
        return list(args.g2)
    start, stop, count = args.g2_range
    if count < least or count != int(count):
        what = "a positive integer" if least == 1 else f"an integer of at least {least}"
        raise ValueError(f"--g2-range: COUNT must be {what}, got {count:g}")
    return [float(v) for v in np.linspace(start, stop, int(count))]


def _command_scan(args: argparse.Namespace) -> int:
    from . import plots

    g2_values = _g2_values(args, least=1)
    points = grid([tuple(t) for t in args.types], args.dims, g2_values, args.g4)
    check_writable(args.output, "scan file")
    checkpoint = _checkpoint_path(args)
    seed = args.seed if args.seed is not None or args.resume else secrets.randbits(63)
    print(f"scan of {len(points)} points, root seed {'from the checkpoint' if seed is None else seed}, executor {args.executor}", file=sys.stderr)
    with _executor(args) as executor, warnings.catch_warnings():
        warnings.simplefilter("ignore", PointFailedWarning)  # each failure is printed below
        outcome = scan(
            points, executor=executor, seed=seed,
            sweeps=args.sweeps, thermalization=args.thermalization, measure_every=args.measure_every,
            scale=args.scale, tune=args.tune, target_acceptance=args.target_acceptance,
            tune_interval=args.tune_interval, spectra=args.spectra, sampler=args.sampler,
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
        _table(done, sys.stdout)
    print(f"saved {args.output}: {len(done)} of {len(points)} points in {outcome.elapsed:.1f} s")
    chains = outcome.completed()
    if chains:
        against = _varying_coupling(chains)
        for name in args.observables or ["trace_d2"]:
            figure_path = args.output.with_name(f"{args.output.stem}_{name}.png")
            plots.plot_scan(chains, name, against=against).savefig(figure_path, dpi=120)
            print(f"wrote {figure_path}")
    return 0 if outcome.ok else EXIT_ERROR


def _load(path: Path) -> ChainResult:
    if not path.is_file():
        raise OSError(f"{path}: no such file")
    try:
        return load(path)
    except OSError:
        raise OSError(f"{path}: not a readable HDF5 file") from None


def _load_all(paths: Sequence[Path]) -> list[tuple[Path, ChainResult]]:
    """Every chain of the files: a chain file gives one, a tempering file one per rung."""
    from .tempering import is_tempering_file, load_tempering

    loaded = []
    for path in paths:
        try:
            tempering = path.is_file() and is_tempering_file(path)
        except OSError:
            tempering = False  # not HDF5: _load says so
        if tempering:
            chains = load_tempering(path).chains
            loaded += [(path.with_name(f"{path.stem}_rung{r:02d}{path.suffix}"), chain) for r, chain in enumerate(chains)]
        else:
            loaded.append((path, _load(path)))
    return loaded


def _command_table(args: argparse.Namespace) -> int:
    _table(_load_all(args.files), sys.stdout)
    return 0


def _command_plot(args: argparse.Namespace) -> int:
    from . import plots

    results = _load_all(args.files)
    observables = args.observables or ["trace_d2"]
    args.out_dir.mkdir(parents=True, exist_ok=True)
    written = []
    for path, result in results:
        if result.spectra is not None and result.spectra.size:
            written.append(args.out_dir / f"{path.stem}_spectrum.png")
            plots.plot_spectral_density(result).savefig(written[-1], dpi=120)
        for name in observables:
            if name in OBSERVABLES and result.measurements >= 2:
                written.append(args.out_dir / f"{path.stem}_{name}.png")
                plots.plot_series(result, name).savefig(written[-1], dpi=120)
    if len(results) > 1:
        against = args.against or _varying_coupling([r for _, r in results])
        for name in observables:
            written.append(args.out_dir / f"scan_{name}_vs_{against}.png")
            plots.plot_scan([r for _, r in results], name, against=against).savefig(written[-1], dpi=120)
    for path in written:
        print(f"wrote {path}")
    return 0


def _add_spectral_command(commands: argparse._SubParsersAction[_Parser]) -> None:
    spectral = commands.add_parser(
        "spectral",
        help="spectral observables of saved runs: moments, level spacings, spectral dimension",
        description="For each chain with recorded spectra (a run file, or every point of a scan file), "
        "print <Tr D^2>, <Tr D^4>, the mean spacing ratio <r~> in one symmetry sector with the "
        "nearest random-matrix ensemble, and the plateau of the spectral dimension d_s(t); write "
        "plots of the eigenvalue density, of d_s(t) with the spectral variance v_s(t), and of the "
        "histogram of r~.",
        epilog="example: python -m mvl spectral chain.h5 --out-dir plots",
    )
    spectral.add_argument("files", nargs="+", type=Path, metavar="FILE", help="HDF5 files written by 'run' or 'scan'")
    spectral.add_argument("--bins", type=_positive_int, default=50, help="bins of the eigenvalue density (default 50)")
    spectral.add_argument("--out-dir", type=Path, default=Path("."), help="directory for the PNG files (default: here)")


def _command_spectral(args: argparse.Namespace) -> int:
    from . import spectral_report

    if not all(path.is_file() for path in args.files):
        raise OSError(f"{next(path for path in args.files if not path.is_file())}: no such file")
    args.out_dir.mkdir(parents=True, exist_ok=True)
    written = spectral_report.report(args.files, args.out_dir, sys.stdout, bins=args.bins)
    for path in written:
        print(f"wrote {path}")
    return 0


def _varying_coupling(results: Sequence[ChainResult]) -> str:
    g4_values = {r.parameters.g4 for r in results}
    g2_values = {r.parameters.g2 for r in results}
    return "g4" if len(g4_values) > 1 and len(g2_values) == 1 else "g2"


def _show_warning(message: Warning | str, category: type[Warning], *args: object, **kwargs: object) -> None:
    print(f"mvl: warning: {message}", file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = build_parser().parse_args(argv)
    commands = {
        "run": _command_run, "scan": _command_scan, "temper": _command_temper, "table": _command_table,
        "plot": _command_plot, "spectral": _command_spectral,
    }  # fmt: skip
    with warnings.catch_warnings():
        warnings.showwarning = _show_warning
        try:
            return commands[args.command](args)
        except KeyboardInterrupt:
            print("mvl: interrupted", file=sys.stderr)
            return EXIT_INTERRUPTED
        except (ValueError, OSError, KeyError) as error:
            message = error.args[0] if isinstance(error, KeyError) and error.args else error
            print(f"mvl {args.command}: error: {message}", file=sys.stderr)
            return EXIT_ERROR
