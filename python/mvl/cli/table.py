"""``python -m mvl table``, and the tables and loading of saved runs that other commands share."""

from __future__ import annotations

import argparse
import math
import sys
import warnings
from collections.abc import Sequence
from pathlib import Path
from typing import TextIO

from ..analysis import format_with_error, gamma_method
from ..io.storage import load
from ..io.tempering_storage import is_tempering_file, load_tempering
from ..results import OBSERVABLES, ChainResult
from .options import SHORT, SHORT_CONDENSATE, Parser


def add_parser(commands: argparse._SubParsersAction[Parser]) -> None:
    table = commands.add_parser(
        "table",
        help="print the observables of saved runs with errors",
        description="Print, for each saved run, the mean and error of the acceptance rate, S, "
        "Tr D^2, Tr D^4 and the susceptibility chi = var(Tr D^2)/N^2. A run that warned (a frozen "
        "chain) is marked '!' and its warning printed below the table; '*' marks an interrupted run.",
    )
    table.add_argument("files", nargs="+", type=Path, metavar="FILE", help="HDF5 files written by 'run'")


def print_summary(result: ChainResult, out: TextIO) -> None:
    par = result.parameters
    print(f"type ({par.p}, {par.q}), N = {par.dim}, g2 = {par.g2:g}, g4 = {par.g4:g}, seed {par.seed}", file=out)
    print(
        f"{par.thermalization} thermalisation sweeps, {result.measurements} measurements "
        f"every {par.measure_every} sweeps, {result.elapsed:.1f} s",
        file=out,
    )
    how = f"tuned to acceptance {par.target_acceptance:g}" if par.tune else "fixed"
    what = "HMC step size" if par.sampler == "hmc" else "proposal scale"
    print(f"{what} {result.scale_used:.4g} ({how}), start {par.start}", file=out)
    if par.fermions:
        print(f"weight exp(-S) |det' D|^{par.fermions}", file=out)
    if result.measurements < 2:
        print("too few measurements for errors", file=out)
    else:
        print(f"{'':12}{'mean ± error':>28}  {'tau_int [measurements]':>24}", file=out)
        rows = {**SHORT, **(SHORT_CONDENSATE if result.has_condensate else {})}
        for name, label in rows.items():
            e = result.estimate(name)
            tau = "(jackknife)" if math.isnan(e.tau_int) else format_with_error(e.tau_int, e.tau_int_error)
            print(f"{label:12}{format_with_error(e.mean, e.error):>28}  {tau:>24}", file=out)
        if result.fermion_sign is not None:
            e = gamma_method(result.fermion_sign)
            print(f"{'<sgn>':12}{format_with_error(e.mean, e.error):>28}", file=out)
            for name, label in SHORT.items():
                if name in OBSERVABLES and name != "acceptance":
                    s = result.signed_estimate(name)
                    print(f"{label + ' sgn':12}{format_with_error(s.mean, s.error):>28}  {'(<O sgn>/<sgn>)':>24}",
                          file=out)  # fmt: skip
    for message in result.warnings:
        print(f"warning: {message}", file=out)


def print_table(results: Sequence[tuple[Path, ChainResult]], out: TextIO) -> None:
    heads = ["type", "N", "g2", "g4", "meas."] + [SHORT[name] for name in SHORT]
    rows = []
    for path, r in results:
        par = r.parameters
        row = [f"({par.p},{par.q})", str(par.dim), f"{par.g2:g}", f"{par.g4:g}", str(r.measurements)]
        if r.measurements >= 2:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                row += [format_with_error(e.mean, e.error) for e in map(r.estimate, SHORT)]
            for warning in caught:  # say which file each warning is about
                print(f"mvl: warning: {path}: {warning.message}", file=sys.stderr)
        else:
            row += ["-"] * len(SHORT)
        if not r.complete:
            row[4] += "*"
        if r.warnings:
            row[4] += "!"
        rows.append(row)
    widths = [max(len(h), *(len(row[i]) for row in rows)) for i, h in enumerate(heads)]
    print("  ".join(h.rjust(w) for h, w in zip(heads, widths)), file=out)
    for row in rows:
        print("  ".join(c.rjust(w) for c, w in zip(row, widths)), file=out)
    if any(not r.complete for _, r in results):
        print("* interrupted run: fewer measurements than planned", file=out)
    for path, r in results:
        for message in r.warnings:
            print(f"! {path}: {message}", file=out)


def _load(path: Path) -> ChainResult:
    if not path.is_file():
        raise OSError(f"{path}: no such file")
    try:
        return load(path)
    except OSError:
        raise OSError(f"{path}: not a readable HDF5 file") from None


def load_all(paths: Sequence[Path]) -> list[tuple[Path, ChainResult]]:
    """Every chain of the files: a chain file gives one, a tempering file one per rung."""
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


def varying_coupling(results: Sequence[ChainResult]) -> str:
    g4_values = {r.parameters.g4 for r in results}
    g2_values = {r.parameters.g2 for r in results}
    return "g4" if len(g4_values) > 1 and len(g2_values) == 1 else "g2"


def command(args: argparse.Namespace) -> int:
    print_table(load_all(args.files), sys.stdout)
    return 0
