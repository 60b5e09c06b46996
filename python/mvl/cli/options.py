"""What the commands share: exit statuses, the parser's error report, and the
options that several commands take."""

from __future__ import annotations

import argparse
import contextlib
import math
import warnings
from collections.abc import Iterator
from pathlib import Path
from typing import NoReturn

import numpy as np

from ..chain.parameters import STARTS
from ..chain.samplers import SAMPLERS
from ..results import DERIVED, OBSERVABLES, ExchangeWarning, FrozenChainWarning


EXECUTORS = ("process", "serial", "mpi", "dask")

EXIT_ERROR = 1  #: the command could not do its work
EXIT_USAGE = 2  #: the command line itself is wrong
EXIT_INTERRUPTED = 130  #: stopped by Ctrl-C (128 + SIGINT)

ROWS = {**OBSERVABLES, **DERIVED}
SHORT = {"acceptance": "acceptance", "action": "S", "trace_d2": "Tr D^2", "trace_d4": "Tr D^4", "susceptibility": "chi"}
# The rows of the condensate, for the types with H-type matrices.
SHORT_CONDENSATE = {"condensate": "m = |c|", "condensate_susceptibility": "chi_m", "binder_cumulant": "U_m"}


class Parser(argparse.ArgumentParser):
    """Reports a bad command line on one line, with a pointer to --help."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def non_negative_int(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {value}")
    return value


def positive_float(text: str) -> float:
    value = float(text)
    if not (value > 0.0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be finite and positive, got {value}")
    return value


# argparse names the converter in its message ("invalid positive_int value").
positive_int.__name__ = "positive integer"
non_negative_int.__name__ = "non-negative integer"
positive_float.__name__ = "positive number"


def add_operator_options(group: argparse._ArgumentGroup) -> None:
    """--type P Q and -N: one Dirac operator's type and size (run, temper, muca)."""
    group.add_argument("--type", nargs=2, type=int, required=True, metavar=("P", "Q"),
                       help="Clifford type (p, q) of the fuzzy geometry, e.g. --type 1 0")  # fmt: skip
    group.add_argument("-N", "--dim", type=positive_int, required=True, help="size N of the random matrices")


def add_fermion_option(group: argparse._ArgumentGroup, sampler: str, per_rung: bool = False) -> None:
    """--fermions K: k flavours of complex fermions in the weight (run, temper, muca); with
    ``per_rung`` one K or one per rung (a ladder in the number of flavours, temper)."""
    ladder = "; one K, or one per rung for a ladder in the number of flavours" if per_rung else ""
    group.add_argument("--fermions", type=non_negative_int, default=[0] if per_rung else 0, metavar="K",
                       nargs="+" if per_rung else None,
                       help=f"flavours of complex fermions: the weight {sampler} |det' D|^K (default 0){ladder}; "
                       "HMC takes the force of log |det' D|, and on the types whose zeros of det' D separate "
                       "sectors multicanonical walkers use single-entry sweeps")  # fmt: skip


def add_fermion_method_option(group: argparse._ArgumentGroup) -> None:
    """--fermion-method: how HMC with fermions treats the determinant (run, muca)."""
    group.add_argument("--fermion-method", choices=("dense", "pseudofermion"), default=None,
                       help="HMC's treatment of the determinant at K > 0: the dense D^-1 or, for even K on "
                            "types without kernel and sectors, pseudofermions (default: pseudofermions where "
                            "they apply and d N^2 >= 256; a resumed run keeps its own)")  # fmt: skip


def add_chain_length_options(group: argparse._ArgumentGroup) -> None:
    """How long a chain runs and how often it is measured (run and scan alike)."""
    group.add_argument("--sweeps", type=non_negative_int, required=True, metavar="N",
                       help="sweeps after thermalisation (a multiple of --measure-every)")  # fmt: skip
    group.add_argument("--thermalization", "--therm", type=non_negative_int, required=True, metavar="N",
                       help="sweeps discarded before measuring")  # fmt: skip
    group.add_argument("--measure-every", type=positive_int, default=1, metavar="K",
                       help="measure after every K-th sweep (default 1)")  # fmt: skip


def add_coupling_options(model: argparse._ArgumentGroup, values: str, g4_help: str) -> None:
    """--g2 or --g2-range, and --g4, each taking several values (scan and temper alike)."""
    g2 = model.add_mutually_exclusive_group(required=True)
    g2.add_argument("--g2", nargs="+", type=float, metavar="G2", help=f"the {values}: couplings of Tr D^2")
    g2.add_argument("--g2-range", nargs=3, type=float, metavar=("START", "STOP", "COUNT"),
                    help=f"COUNT evenly spaced {values} from START to STOP, both included")  # fmt: skip
    model.add_argument("--g4", nargs="+", type=float, default=[1.0], metavar="G4", help=g4_help)


def add_chain_tune_options(group: argparse._ArgumentGroup) -> None:
    """--scale, --tune/--no-tune and --start of a chain (run and scan alike)."""
    group.add_argument("--scale", type=float, default=0.2,
                       help="proposal scale, or HMC step size (default 0.2); with tuning, the starting value")  # fmt: skip
    group.add_argument("--tune", action=argparse.BooleanOptionalAction,
                       help="tune the scale during thermalisation to the target acceptance, then freeze it "
                       "(default: on for --sampler hmc, off for metropolis)")  # fmt: skip
    group.add_argument("--start", choices=STARTS, default="identity",
                       help="the first configuration: every matrix 1, or Gaussian random matrices (default identity)")  # fmt: skip


def add_sampler_options(group: argparse._ArgumentGroup, by_size: bool = False, by_fermions: bool = False) -> None:
    """--sampler and --trajectory-steps (run, scan, temper and muca alike);
    ``by_size``: no default sampler, the run chooses it by the size (muca);
    ``by_fermions``: none either, the chains choose it by --fermions (run, scan)."""
    default = ("hmc from N = 12 on, else metropolis" if by_size else
               "hmc with --fermions, else metropolis; a resumed run keeps its own" if by_fermions else "metropolis")
    group.add_argument("--sampler", choices=SAMPLERS, default=None if by_size or by_fermions else "metropolis",
                       help=f"metropolis: single-entry updates; hmc: Hybrid Monte Carlo, where a sweep is one "
                       f"trajectory and the scale is the leapfrog step size (default {default})")  # fmt: skip
    group.add_argument("--trajectory-steps", type=positive_int, default=10, metavar="STEPS",
                       help="leapfrog steps per HMC trajectory (default 10)")  # fmt: skip


def add_tuning_options(group: argparse._ArgumentGroup, by_fermions: bool = False) -> None:
    """The settings of --tune and the choice of sampler (run, scan and temper alike;
    ``by_fermions``: the sampler's default follows --fermions, see :func:`add_sampler_options`)."""
    group.add_argument("--target-acceptance", type=float, metavar="RATE",
                       help="acceptance rate aimed at by --tune (default 0.4 for Metropolis, 0.8 for HMC)")  # fmt: skip
    add_sampler_options(group, by_fermions=by_fermions)
    group.add_argument("--eigenvalue-sweeps", type=non_negative_int, metavar="K",
                       help="sweeps of eigenvalue moves after every sweep, types (1, 0) and (0, 1) only; needed "
                       "near and beyond their transition (default: 1 for temper on those types, else 0)")  # fmt: skip
    group.add_argument("--tune-interval", type=positive_int, default=10, metavar="SWEEPS",
                       help="sweeps between scale adjustments with --tune (default 10)")  # fmt: skip


def add_checkpoint_options(parser: argparse.ArgumentParser, what: str) -> None:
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


def checkpoint_path(args: argparse.Namespace) -> Path | None:
    if args.checkpoint is not None:
        return Path(args.checkpoint)
    output: Path | None = args.output
    return None if output is None else output.with_name(output.name + ".ckpt")


def g2_values(args: argparse.Namespace, least: int) -> list[float]:
    """The couplings of --g2, or the evenly spaced ones of --g2-range."""
    if args.g2 is not None:
        return list(args.g2)
    start, stop, count = args.g2_range
    if count < least or count != int(count):
        what = "a positive integer" if least == 1 else f"an integer of at least {least}"
        raise ValueError(f"--g2-range: COUNT must be {what}, got {count:g}")
    return [float(v) for v in np.linspace(start, stop, int(count))]


@contextlib.contextmanager
def warnings_in_output() -> Iterator[None]:
    """Silence the warnings of frozen chains and of exchanges that did not
    mix while a command runs: it prints them with its results instead."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FrozenChainWarning)
        warnings.simplefilter("ignore", ExchangeWarning)
        yield
