"""``python -m mvl muca``: multicanonical sampling across an interval of g2, its table and plots."""

from __future__ import annotations

import argparse
import contextlib
import secrets
from pathlib import Path

import numpy as np
import numpy.typing as npt

from ..analysis import format_with_error as fmt
from ..io.state import check_writable
from .options import (
    EXIT_INTERRUPTED,
    Parser,
    add_chain_length_options,
    add_checkpoint_options,
    add_fermion_method_option,
    add_fermion_option,
    add_operator_options,
    add_sampler_options,
    checkpoint_path,
    non_negative_int,
    positive_float,
    positive_int,
)

# Points of the printed table across the interval (the curves plot 201).
TABLE_POINTS = 9


def add_parser(commands: argparse._SubParsersAction[Parser]) -> None:
    muca = commands.add_parser(
        "muca",
        help="multicanonical sampling in Tr D^2: first-order transitions, reweighted to any g2 of an interval",
        description="Find a weight W(Tr D^2) that makes the distribution of Tr D^2 flat over the range "
        "the canonical ensembles of the interval [G2_A, G2_B] occupy, walk under it with several walkers, "
        "and reweight to canonical curves. Prints <Tr D^2>/N^2 and chi across the interval, the maxima of "
        "chi, the equal-height point of P(Tr D^2) with the latent gap and the barrier Delta F, and the "
        "walkers' round trips between the phases; writes the run to one HDF5 file and plots: W and the "
        "histograms, the curves, P(Tr D^2) at the pseudo-critical points and the walkers' paths.",
        epilog="example: python -m mvl muca --type 1 3 -N 8 --g2-range -3.9 -3.5 --sweeps 60000 "
        "--thermalization 1000 --measure-every 10 --seed 1 -o muca.h5",
    )
    model = muca.add_argument_group("the ensemble")
    add_operator_options(model)
    model.add_argument("--g2-range", nargs=2, type=float, required=True, metavar=("G2_A", "G2_B"),
                       help="the interval of g2 to answer for, G2_A < G2_B")  # fmt: skip
    model.add_argument("--g4", type=float, default=1.0, help="coupling of Tr D^4 (default 1)")
    add_fermion_option(model, "exp(-W(Tr D^2) - g4 Tr D^4)")
    add_fermion_method_option(model)
    walk = muca.add_argument_group("the walkers")
    add_chain_length_options(walk)
    walk.add_argument("--walkers", type=positive_int, help="walkers sharing W (default: one per core)")
    walk.add_argument("--workers", type=positive_int, metavar="K", help="threads (default: one per core)")
    walk.add_argument("--start", choices=("identity", "random"), default="identity",
                      help="the walkers' first configuration (default identity)")  # fmt: skip
    walk.add_argument("--scale", type=float, default=0.2,
                      help="starting proposal scale, or HMC step size, tuned at the ends (default 0.2)")  # fmt: skip
    add_sampler_options(walk, by_size=True)
    walk.add_argument("--integrator", choices=("leapfrog", "omelyan"),
                      help="integrator of the HMC trajectories (default omelyan, Omelyan's minimum-norm scheme, two "
                      "gradients a step)")  # fmt: skip
    walk.add_argument("--random-lengths", action=argparse.BooleanOptionalAction,
                      help="HMC: draw each trajectory's number of steps uniformly from 1 .. 2 STEPS - 1 (default on "
                      "for HMC)")  # fmt: skip
    walk.add_argument("--bins", type=positive_int, default=40, help="bins of W over the range of Tr D^2 (default 40)")
    walk.add_argument("--windows", type=positive_int, default=1,
                      help="overlapping windows of the range, each with its own walkers (default 1)")  # fmt: skip
    walk.add_argument("--overlap", type=float, default=0.5,
                      help="fraction of a window's bins shared with each neighbour (default 0.5)")  # fmt: skip
    walk.add_argument("--iteration-sweeps", type=positive_int, default=200, metavar="SWEEPS",
                      help="sweeps between looks of the recursion (default 200)")  # fmt: skip
    walk.add_argument("--max-iterations", type=positive_int, default=500, metavar="K",
                      help="looks of the recursion at most (default 500)")  # fmt: skip
    walk.add_argument("--range-sweeps", type=positive_int, default=2000, metavar="SWEEPS",
                      help="sweeps of the tuned canonical chain at each end that choose the range (default 2000)")  # fmt: skip
    walk.add_argument("--eigenvalue-sweeps", type=non_negative_int, metavar="K",
                      help="sweeps of eigenvalue moves after every sweep, types (1, 0) and (0, 1) only (default 1 "
                      "for those, else 0)")  # fmt: skip
    walk.add_argument("--collective-moves", type=non_negative_int, default=0, metavar="K",
                      help="rounds of collective moves (the H-type trace modes, the dilatation D -> r D) after "
                      "every sweep (default 0)")  # fmt: skip
    walk.add_argument("--seed", type=non_negative_int, help="root seed (default: random, printed)")
    spectra = muca.add_argument_group("the spectral geometry")
    spectra.add_argument("--heat-kernel-t", nargs="+", type=positive_float, metavar="T",
                         help="record the heat-kernel trace K(t) at these t with every measurement, and print the "
                         "spectral dimension of each phase at the equal-height point")  # fmt: skip
    spectra.add_argument("--heat-kernel-probes", type=non_negative_int, metavar="K",
                         help="stochastic probes per measurement, 0 for the eigenvalues (default: eigenvalues up to a "
                         "side d N^2 of 256, else 2)")  # fmt: skip
    muca.add_argument("-o", "--output", type=Path, required=True, help="the HDF5 file to write")
    muca.add_argument("--out-dir", type=Path, help="folder of the plots (default: beside the output)")
    muca.add_argument("--no-progress", action="store_true", help="do not show the progress bar")
    add_checkpoint_options(muca, "run's checkpoint file")


def command(args: argparse.Namespace) -> int:
    from ..multicanonical import run_multicanonical, save_multicanonical

    out_dir = args.out_dir if args.out_dir is not None else args.output.parent
    check_writable(args.output, "multicanonical file")
    with contextlib.suppress(OSError):
        out_dir.mkdir(parents=True, exist_ok=True)
    check_writable(out_dir / f"{args.output.stem}_weight.png", "plot")
    checkpoint = checkpoint_path(args)
    seed = args.seed if args.seed is not None or args.resume else secrets.randbits(32)
    p, q = args.type
    result = run_multicanonical(
        p, q, args.dim, tuple(args.g2_range), args.g4, sweeps=args.sweeps, thermalization=args.thermalization,
        measure_every=args.measure_every, seed=seed, walkers=args.walkers, start=args.start, scale=args.scale,
        sampler=args.sampler, trajectory_steps=args.trajectory_steps, integrator=args.integrator,
        random_lengths=args.random_lengths, bins=args.bins, iteration_sweeps=args.iteration_sweeps, max_iterations=args.max_iterations,
        range_sweeps=args.range_sweeps, windows=args.windows, overlap=args.overlap,
        eigenvalue_sweeps=args.eigenvalue_sweeps, collective_moves=args.collective_moves, fermions=args.fermions,
        fermion_method=args.fermion_method, workers=args.workers, progress=False if args.no_progress else None,
        checkpoint=checkpoint, checkpoint_every=args.checkpoint_every, resume=args.resume,
        heat_kernel_t=args.heat_kernel_t, heat_kernel_probes=args.heat_kernel_probes,
    )  # fmt: skip
    par = result.parameters
    print(f"multicanonical run of type ({p}, {q}), N = {par.dim}, g2 in [{par.g2_range[0]:g}, {par.g2_range[1]:g}], "
          f"{par.walkers} walkers, root seed {par.seed}")  # fmt: skip
    save_multicanonical(result, args.output)
    if checkpoint is not None and result.complete:
        checkpoint.unlink(missing_ok=True)
    written = []
    if result.measurements >= 40:
        written = _report(result, out_dir, args.output.stem)
    print(f"saved {args.output}{'' if result.complete else ' (incomplete: interrupted)'}")
    for path in written:
        print(f"wrote {path}")
    return EXIT_INTERRUPTED if result.interrupted else 0


def _report(result: object, out_dir: Path, stem: str) -> list[Path]:
    """Print the table of the reweighted run and write its figures."""
    from ..multicanonical import MulticanonicalResult
    from ..multicanonical import plots as muca_plots

    assert isinstance(result, MulticanonicalResult)
    par, n2 = result.parameters, float(result.parameters.dim) ** 2
    print(f"W from {result.iteration_flatness.size} looks of the recursion "
          f"({'flat' if result.converged else 'NOT flat'}); range of Tr D^2/N^2: "
          f"{result.weight.t_first / n2:.4g} .. {result.weight.t_last / n2:.4g}")  # fmt: skip
    table = result.reweighted_curve(np.linspace(*par.g2_range, TABLE_POINTS))
    condensate = table.condensate is not None
    print(f"{'g2':>9}  {'Tr D^2/N^2':>20}  {'chi':>18}" + (f"  {'m = |c|':>18}  {'U_m':>18}" if condensate else ""))
    for i, g2 in enumerate(table.g2):
        row = (f"{g2:9.4f}  {fmt(table.trace_d2[i] / n2, table.trace_d2_error[i] / n2):>20}  "
               f"{fmt(table.susceptibility[i], table.susceptibility_error[i]):>18}")  # fmt: skip
        if table.condensate is not None and table.binder_cumulant is not None:
            assert table.condensate_error is not None and table.binder_cumulant_error is not None
            row += (f"  {fmt(table.condensate[i], table.condensate_error[i]):>18}"
                    f"  {fmt(table.binder_cumulant[i], table.binder_cumulant_error[i]):>18}")  # fmt: skip
        print(row)
    if result.fermion_sign is not None:
        _print_signed(result, table.g2)
    curve = result.reweighted_curve()
    couplings: dict[str, float] = {}
    for peak in curve.peaks:
        print(f"maximum of chi: g2_pc = {fmt(peak.g2.mean, peak.g2.error)}, chi_max = {fmt(peak.chi.mean, peak.chi.error)}")
        couplings.setdefault("maximum of chi", peak.g2.mean)
    if not curve.peaks:
        print("maximum of chi: none inside the interval")
    coexistence = result.coexistence()
    if coexistence is None:
        print("P(Tr D^2) has no two peaks in the interval: no equal-height point")
    else:
        couplings["equal height"] = coexistence.g2.mean
        print(f"equal height: g2 = {fmt(coexistence.g2.mean, coexistence.g2.error)}, latent gap Tr D^2/N^2 = "
              f"{fmt(coexistence.latent_gap.mean / n2, coexistence.latent_gap.error / n2)}, barrier Delta F = "
              f"{fmt(coexistence.barrier.mean, coexistence.barrier.error)}")  # fmt: skip
    print(f"round trips per walker between the phases: {result.round_trips()}")
    if result.heat_kernel is not None:
        _print_spectral_dimension(result, coexistence, couplings)
    figures = {"weight": muca_plots.plot_weight(result), "curves": muca_plots.plot_curves(result, curve),
               "paths": muca_plots.plot_paths(result)}  # fmt: skip
    if couplings:
        figures["distribution"] = muca_plots.plot_distribution(result, couplings)
    written = []
    for kind, figure in figures.items():
        written.append(out_dir / f"{stem}_{kind}.png")
        figure.savefig(written[-1], dpi=120)
    return written


def _print_signed(result: object, grid: npt.NDArray[np.float64]) -> None:
    """<sgn> and the signed <Tr D^2 sgn>/<sgn> across the interval, for a run that recorded the sign of det' D."""
    from ..multicanonical import MulticanonicalResult

    assert isinstance(result, MulticanonicalResult) and result.fermion_sign is not None
    n2 = float(result.parameters.dim) ** 2
    k = result.parameters.fermions
    print(f"the sign of (det' D)^{k}, sampled as |det' D|^{k}, and the signed averages <O sgn>/<sgn>:")
    print(f"{'g2':>9}  {'<sgn>':>18}  {'signed Tr D^2/N^2':>20}")
    for g2 in grid:
        sign = result.observable(result.fermion_sign, float(g2))
        signed = result.signed_observable(result.trace_d2, float(g2))
        print(f"{g2:9.4f}  {fmt(sign.mean, sign.error):>18}  {fmt(signed.mean / n2, signed.error / n2):>20}")


def _print_spectral_dimension(result: object, coexistence: object, couplings: dict[str, float]) -> None:
    """d_s(t) of each phase at the equal-height point, or of the whole ensemble
    at the maximum of chi (the interval's middle without one) where P(Tr D^2)
    has no two peaks."""
    from ..multicanonical import MulticanonicalResult

    assert isinstance(result, MulticanonicalResult)
    if coexistence is not None:
        phases = result.heat_kernel_by_phase()
        columns = {"ordered": phases.ordered, "disordered": phases.disordered}
        where = f"each phase at the equal-height point g2 = {phases.g2:.5f} (split at Tr D^2 = {phases.valley:.6g})"
    else:
        g2 = couplings.get("maximum of chi", 0.5 * sum(result.parameters.g2_range))
        columns = {"all": result.reweighted_heat_kernel(g2)}
        where = f"g2 = {g2:.5f}"
    print(f"spectral dimension d_s(t), {where}:")
    print(f"{'t':>9}" + "".join(f"  {name:>18}" for name in columns))
    for i, t in enumerate(result.parameters.heat_kernel_t or ()):
        cells = (fmt(c.spectral_dimension.value[i], c.spectral_dimension.error[i]) for c in columns.values())
        print(f"{t:9.4g}" + "".join(f"  {cell:>18}" for cell in cells))
