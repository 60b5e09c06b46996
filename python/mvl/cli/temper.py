"""``python -m mvl temper``: replica exchange over a ladder of g2, its table, curves and plots."""

from __future__ import annotations

import argparse
import contextlib
import math
import secrets
import sys
from pathlib import Path
from typing import Any

from ..analysis import format_with_error
from ..chain.parameters import STARTS
from ..io.state import check_writable
from .options import (
    EXIT_INTERRUPTED,
    Parser,
    add_chain_length_options,
    add_checkpoint_options,
    add_fermion_option,
    add_coupling_options,
    add_operator_options,
    add_tuning_options,
    checkpoint_path,
    g2_values,
    non_negative_int,
    positive_int,
    warnings_in_output,
)
from .table import print_table


def add_parser(commands: argparse._SubParsersAction[Parser]) -> None:
    temper = commands.add_parser(
        "temper",
        help="replica exchange over a ladder of g2: curves across a transition, with errors",
        description="Run one replica per g2 of the ladder, exchanging configurations between "
        "neighbouring rungs every few sweeps, so that chains cross the phase transitions at which "
        "single chains stick. Writes all rungs and the bookkeeping of the exchange to one HDF5 file, "
        "prints a table per rung and the maxima of the reweighted susceptibility, and writes plots: "
        "Tr D^2/N^2 and chi against g2 with the reweighted curves, the replicas' paths and the "
        "exchange acceptance. A neighbour pair that exchanged in under 1 % of its attempts, or a replica "
        "without a round trip, is reported in a warning line naming the rungs, and a frozen rung is "
        "marked in the table; both are recorded in the file.",
        epilog="example: python -m mvl temper --type 1 0 -N 10 --g2-range -3.9 -2.9 16 --g4 1 "
        "--thermalization 2000 --sweeps 40000 --measure-every 10 --seed 1 -o temper.h5 --out-dir plots",
    )
    model = temper.add_argument_group("the ladder")
    add_operator_options(model)
    add_coupling_options(model, "rungs", "coupling of Tr D^4: one value, or one per rung (default 1)")
    add_fermion_option(model, "exp(-S)", per_rung=True)
    chain = temper.add_argument_group("the replicas")
    add_chain_length_options(chain)
    chain.add_argument("--swap-every", type=positive_int, default=1, metavar="K",
                       help="sweeps between exchange attempts (default 1)")  # fmt: skip
    chain.add_argument("--scale", type=float, default=0.2, help="starting proposal scale (default 0.2)")
    chain.add_argument("--no-tune", action="store_true", help="keep the proposal scale fixed")
    add_tuning_options(chain)
    chain.add_argument("--tune-ladder", action="store_true",
                       help="move the interior rungs during thermalisation towards equal exchange acceptance")  # fmt: skip
    chain.add_argument("--start", choices=STARTS, default="identity",
                       help="the replicas' first configuration (default identity)")  # fmt: skip
    chain.add_argument("--spectra", action="store_true", help="also record the eigenvalues of D")
    chain.add_argument("--seed", type=non_negative_int, help="root seed (default: random, printed)")
    chain.add_argument("--workers", type=positive_int, metavar="K", help="threads (default: one per core)")
    chain.add_argument("--mpi", action="store_true",
                       help="spread the replicas over the ranks of MPI_COMM_WORLD (start with mpirun -n K python "
                       "-m mvl temper --mpi ...); rank 0 writes the results; no checkpoints across ranks")  # fmt: skip
    temper.add_argument("-o", "--output", type=Path, required=True, help="the HDF5 file to write")
    temper.add_argument("--out-dir", type=Path, help="folder of the plots (default: beside the output)")
    temper.add_argument("--no-progress", action="store_true", help="do not show the progress bar")
    add_checkpoint_options(temper, "run's checkpoint file")


def _mpi_world() -> Any:
    try:
        from mpi4py import MPI
    except ImportError:
        raise OSError("--mpi needs mpi4py (pip install 'mvl[mpi]')") from None
    return MPI.COMM_WORLD


def _run_temper(args: argparse.Namespace, ladder: list[float], seed: int | None, checkpoint: Path | None,
                comm: Any) -> Any:  # fmt: skip
    from ..tempering import run_tempering

    p, q = args.type
    with warnings_in_output():  # printed with the table
        return run_tempering(
            p, q, args.dim, ladder, args.g4[0] if len(args.g4) == 1 else args.g4,
            sweeps=args.sweeps, thermalization=args.thermalization, measure_every=args.measure_every,
            swap_every=args.swap_every, seed=seed, scale=args.scale, tune=not args.no_tune,
            target_acceptance=args.target_acceptance, tune_interval=args.tune_interval, tune_ladder=args.tune_ladder,
            spectra=args.spectra, start=args.start, workers=args.workers, sampler=args.sampler,
            trajectory_steps=args.trajectory_steps, eigenvalue_sweeps=args.eigenvalue_sweeps,
            fermions=args.fermions[0] if len(args.fermions) == 1 else args.fermions,
            progress=False if args.no_progress or comm is not None else None,
            checkpoint=checkpoint, checkpoint_every=args.checkpoint_every, resume=args.resume, comm=comm,
        )  # fmt: skip


def command(args: argparse.Namespace) -> int:
    from ..tempering import plots as tempering_plots
    from ..tempering.reweighting import reweight
    from ..tempering.sectors import replica_sector_problems
    from ..io.tempering_storage import save_tempering

    ladder = g2_values(args, least=2)
    out_dir = args.out_dir if args.out_dir is not None else args.output.parent
    check_writable(args.output, "tempering file")
    with contextlib.suppress(OSError):
        out_dir.mkdir(parents=True, exist_ok=True)
    check_writable(out_dir / f"{args.output.stem}_curves.png", "plot")
    comm = _mpi_world() if args.mpi else None
    seed = args.seed if args.seed is not None or args.resume else secrets.randbits(63)
    checkpoint = checkpoint_path(args) if comm is None or comm.Get_size() == 1 else args.checkpoint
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
    print_table(rows, sys.stdout)
    accept = ", ".join(f"{a:.2f}" for a in result.swap_acceptance)
    print(f"exchange acceptance per pair: {accept}")
    trip = "none completed" if math.isnan(result.round_trip_sweeps) else f"{result.round_trip_sweeps:.0f} sweeps"
    print(f"round trips per replica: {result.round_trips.tolist()}; mean round trip: {trip}")
    stuck = replica_sector_problems(result)
    for message in result.warnings:
        print(f"warning: {message}" if message in stuck else f"warning: the exchange did not mix: {message}")
    written = []
    if result.parameters.flavours:
        print("no reweighted curves: the rungs sample different numbers of flavours")
    elif min(chain.measurements for chain in result.chains) >= 40:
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
