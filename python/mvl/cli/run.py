"""``python -m mvl run``: one chain, its table of observables, and its file."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from ..chain import run_chain
from .options import (
    EXIT_INTERRUPTED,
    Parser,
    add_chain_length_options,
    add_chain_tune_options,
    add_checkpoint_options,
    add_fermion_method_option,
    add_fermion_option,
    add_operator_options,
    add_tuning_options,
    checkpoint_path,
    non_negative_int,
    warnings_in_output,
)
from .table import print_summary


def add_parser(commands: argparse._SubParsersAction[Parser]) -> None:
    run = commands.add_parser(
        "run",
        help="run one Markov chain and print its observables with errors",
        description="Run one Markov chain: thermalise, then measure S, Tr D^2, Tr D^4 and the "
        "acceptance rate every few sweeps, and print means with errors from the autocorrelation "
        "analysis. A sweep makes as many single-entry Metropolis proposals as the random matrices "
        "have real degrees of freedom (with --sampler hmc, a sweep is one trajectory, whose step size "
        "adapts during thermalisation unless --no-tune). A chain that accepts under 1 % or whose "
        "Tr D^2 never changes is reported as frozen. Ctrl-C stops the run after the current chunk and "
        "keeps what was measured (saved, with -o, as an incomplete run).",
        epilog="example: python -m mvl run --type 1 0 -N 8 --g2 -2.5 --g4 1 --thermalization 2000 "
        "--sweeps 20000 --measure-every 10 --tune --spectra -o chain.h5",
    )
    geometry = run.add_argument_group("the model")
    add_operator_options(geometry)
    geometry.add_argument("--g2", type=float, required=True, help="coupling of Tr D^2")
    geometry.add_argument("--g4", type=float, default=1.0, help="coupling of Tr D^4 (default 1)")
    add_fermion_option(geometry, "exp(-S)")
    add_fermion_method_option(geometry)
    chain = run.add_argument_group("the chain")
    add_chain_length_options(chain)
    chain.add_argument("--seed", type=int, help="random seed, 0 to 4294967295 (default: random, printed)")
    chain.add_argument("--spectra", action="store_true", help="also record the eigenvalues of D at each measurement")
    proposals = run.add_argument_group("the proposals")
    add_chain_tune_options(proposals)
    add_tuning_options(proposals, by_fermions=True)
    run.add_argument("-o", "--output", type=Path,
                     help="write the result to this HDF5 file, each measurement as it is taken")  # fmt: skip
    run.add_argument("--no-progress", action="store_true", help="do not show the progress bar")
    add_checkpoint_options(run, "chain's checkpoint file")


def command(args: argparse.Namespace) -> int:
    p, q = args.type
    checkpoint = checkpoint_path(args)
    with warnings_in_output():
        result = run_chain(
            p, q, args.dim, args.g2, args.g4,
            sweeps=args.sweeps, thermalization=args.thermalization, measure_every=args.measure_every,
            scale=args.scale, tune=args.tune, target_acceptance=args.target_acceptance,
            tune_interval=args.tune_interval, seed=args.seed, start=args.start, spectra=args.spectra,
            sampler=args.sampler, trajectory_steps=args.trajectory_steps,
            eigenvalue_sweeps=args.eigenvalue_sweeps or 0, fermions=args.fermions,
            fermion_method=args.fermion_method,
            progress=False if args.no_progress else None, output=args.output, checkpoint=checkpoint, checkpoint_every=args.checkpoint_every, resume=args.resume,
        )  # fmt: skip
    if result.interrupted:
        print(f"mvl: interrupted after {result.measurements} of {result.parameters.measurements} "
              f"measurements{'; continue it with --resume' if checkpoint else ''}", file=sys.stderr)  # fmt: skip
    print_summary(result, sys.stdout)
    if args.output is not None:
        state = "" if result.complete else " (incomplete: interrupted)"
        print(f"saved {args.output}{state}")
    if checkpoint is not None and result.complete:
        checkpoint.unlink(missing_ok=True)
    return EXIT_INTERRUPTED if result.interrupted else 0
