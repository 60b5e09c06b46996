"""``python -m mvl spectral``: the spectral observables of saved runs, with plots."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from .options import Parser, positive_int


def add_parser(commands: argparse._SubParsersAction[Parser]) -> None:
    spectral = commands.add_parser(
        "spectral",
        help="spectral observables of saved runs: moments, level spacings, spectral dimension",
        description="For each chain with recorded spectra (a run file, every point of a scan file, every "
        "rung of a tempering file, or those at the couplings of --g2), "
        "print <Tr D^2>, <Tr D^4>, the mean spacing ratio <r~> in one symmetry sector with the "
        "nearest random-matrix ensemble, and the plateau of the spectral dimension d_s(t); write "
        "plots of the eigenvalue density, of d_s(t) with the spectral variance v_s(t), and of the "
        "histogram of r~.",
        epilog="examples: python -m mvl spectral chain.h5 --out-dir plots;  "
        "python -m mvl spectral temper.h5 --g2 -3.9 -2.5 --out-dir plots (the rungs at both ends)",
    )
    spectral.add_argument("files", nargs="+", type=Path, metavar="FILE",
                          help="HDF5 files written by 'run', 'scan' or 'temper'")  # fmt: skip
    spectral.add_argument("--g2", nargs="+", type=float, metavar="G2",
                          help="only the chains (points, rungs) at these couplings of Tr D^2")  # fmt: skip
    spectral.add_argument("--bins", type=positive_int, default=50, help="bins of the eigenvalue density (default 50)")
    spectral.add_argument("--out-dir", type=Path, default=Path("."), help="directory for the PNG files (default: here)")


def command(args: argparse.Namespace) -> int:
    from ..spectral import report

    if not all(path.is_file() for path in args.files):
        raise OSError(f"{next(path for path in args.files if not path.is_file())}: no such file")
    args.out_dir.mkdir(parents=True, exist_ok=True)
    written = report.report(args.files, args.out_dir, sys.stdout, bins=args.bins, g2=args.g2)
    for path in written:
        print(f"wrote {path}")
    return 0
