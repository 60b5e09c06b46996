"""``python -m mvl plot``: the plots of saved runs."""

from __future__ import annotations

import argparse
from pathlib import Path

from ..results import OBSERVABLES
from .options import ROWS, Parser
from .table import load_all, varying_coupling


def add_parser(commands: argparse._SubParsersAction[Parser]) -> None:
    plot = commands.add_parser(
        "plot",
        help="plot saved runs",
        description="For each saved run, plot the spectral density (if spectra were recorded) "
        "and the history and autocorrelation of each chosen observable; for two or more runs, "
        "also plot each chosen observable with error bars against the coupling that varies.",
    )
    plot.add_argument("files", nargs="+", type=Path, metavar="FILE", help="HDF5 files written by 'run'")
    plot.add_argument("-O", "--observable", action="append", choices=list(ROWS), dest="observables",
                      help="observable to plot, repeatable (default trace_d2)")  # fmt: skip
    plot.add_argument("--against", choices=("g2", "g4"),
                      help="coupling on the x axis of the scan plot (default: the one that varies)")  # fmt: skip
    plot.add_argument("--out-dir", type=Path, default=Path("."), help="directory for the PNG files (default: here)")


def command(args: argparse.Namespace) -> int:
    from .. import plots

    results = load_all(args.files)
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
        against = args.against or varying_coupling([r for _, r in results])
        for name in observables:
            written.append(args.out_dir / f"scan_{name}_vs_{against}.png")
            plots.plot_scan([r for _, r in results], name, against=against).savefig(written[-1], dpi=120)
    for path in written:
        print(f"wrote {path}")
    return 0
