"""The table and figures of ``python -m mvl spectral FILE...``."""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import TextIO

from ..analysis import format_with_error
from ..results import ChainResult
from .accumulators import PLATEAU_MIN_DECADES, PLATEAU_SPREAD, SpectralSummary
from .observables import spectral_summary
from .plots import plot_density, plot_heat_kernel, plot_spacing_ratio
from .sources import G2_MATCH_ABS, chains_in, select_g2

__all__ = ["HEADINGS", "report", "row"]

HEADINGS = ("file", "type", "N", "g2", "g4", "meas.", "<Tr D^2>", "<Tr D^4>", "<r~>", "nearest", "d_s plateau",
            "plateau t range", "spread")  # fmt: skip


def row(name: str, chain: ChainResult, summary: SpectralSummary) -> list[str]:
    """One line of the table: the chain and its spectral observables."""
    par = chain.parameters
    cells = [name, f"({par.p},{par.q})", str(par.dim), f"{par.g2:g}", f"{par.g4:g}", str(chain.measurements)]
    cells += [format_with_error(summary.moments[k].mean, summary.moments[k].error) for k in (2, 4)]
    ratio = summary.spacing_ratio
    cells += ["-", "-"] if ratio is None else [format_with_error(ratio.mean.mean, ratio.mean.error), ratio.nearest()]
    plateau = summary.dimension.plateau
    if plateau is None:
        cells += ["none", "-", "-"]
    else:
        cells += [format_with_error(plateau.value.mean, plateau.value.error), f"{plateau.t_min:.3g} .. {plateau.t_max:.3g}",
                  f"{100 * plateau.spread:.1f} %"]  # fmt: skip
    return cells


def _figures(stem: str, chain: ChainResult, summary: SpectralSummary, out_dir: Path) -> list[Path]:
    par = chain.parameters
    title = f"type ({par.p}, {par.q}), N = {par.dim}, $g_2$ = {par.g2:g}, $g_4$ = {par.g4:g}"
    figures = {"density": plot_density(summary.density, title=title),
               "dimension": plot_heat_kernel(summary.dimension, summary.variance, title=title)}  # fmt: skip
    if summary.spacing_ratio is not None:
        figures["ratio"] = plot_spacing_ratio(summary.spacing_ratio, title=title)
    written = []
    for kind, figure in figures.items():
        written.append(out_dir / f"{stem}_{kind}.png")
        figure.savefig(written[-1], dpi=120)
    return written


def report(files: Sequence[Path], out_dir: Path, out: TextIO, *, bins: int = 50,
           g2: Sequence[float] | None = None) -> list[Path]:  # fmt: skip
    """Print the table of every chain with spectra in ``files`` (only those at
    the couplings ``g2``, when given); write their figures; return the paths."""
    rows, written, found = [], [], []
    for path in files:
        chains = chains_in(path)
        chosen = range(len(chains)) if g2 is None else select_g2(chains, list(g2))
        found += [chains[i].parameters.g2 for i in chosen]
        for i in chosen:
            chain = chains[i]
            if chain.spectra is None or chain.measurements == 0:
                continue
            name = path.name if len(chains) == 1 else f"{path.name}#{i}"
            summary = spectral_summary(chain, bins=bins)
            rows.append(row(name, chain, summary))
            written += _figures(path.stem if len(chains) == 1 else f"{path.stem}_{i}", chain, summary, out_dir)
    missing = [value for value in g2 or () if all(abs(value - other) > G2_MATCH_ABS for other in found)]
    if missing:
        raise ValueError(f"no chain at g2 = {', '.join(f'{v:g}' for v in missing)} in the files")
    if not rows:
        raise ValueError("none of the files holds a chain with recorded spectra")
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(HEADINGS)]
    print("  ".join(h.rjust(w) for h, w in zip(HEADINGS, widths)), file=out)
    for cells in rows:
        print("  ".join(c.rjust(w) for c, w in zip(cells, widths)), file=out)
    print(f"<r~> in one symmetry sector (mvl.spectral.levels); d_s plateau: the longest stretch of at least "
          f"{PLATEAU_MIN_DECADES:g} decade(s) of t where (max - min) / mean of d_s <= {100 * PLATEAU_SPREAD:g} %; "
          "spread: that ratio on the plateau", file=out)  # fmt: skip
    return written
