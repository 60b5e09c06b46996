"""Where spectra come from: arrays, chain results and HDF5 files.

Every function of :mod:`mvl.spectral` accepts a :data:`SpectraSource`: a
2-d array with one spectrum (eigenvalues of D) per row, a
:class:`~mvl.chain.ChainResult` that recorded spectra, or the path of a file
written by :func:`mvl.save`, :func:`mvl.save_scan` or
:func:`mvl.save_tempering` (a scan or tempering file must hold exactly one
chain; :func:`chains_in` lists the chains of any file, and
:func:`select_g2` picks those at given couplings).
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Union

import h5py
import numpy as np
import numpy.typing as npt

from ..io.scan_storage import FORMAT as SCAN_FORMAT
from ..io.scan_storage import load_scan
from ..io.storage import load
from ..io.tempering_storage import FORMAT as TEMPERING_FORMAT
from ..io.tempering_storage import load_tempering
from ..results import ChainResult

__all__ = ["G2_MATCH_ABS", "Spectra", "SpectraSource", "chains_in", "select_g2", "spectra_of"]

# A coupling asked for matches a chain's g2 this close (absolute): ladders
# from evenly spaced ranges hold their values up to rounding.
G2_MATCH_ABS = 1e-9

SpectraSource = Union[npt.ArrayLike, ChainResult, str, "os.PathLike[str]"]


@dataclass(frozen=True)
class Spectra:
    """Spectra as rows of a 2-d array, with the chain they came from, if any.

    ``clifford_type`` is (p, q) when known (from a chain), else None.
    """

    values: npt.NDArray[np.float64]
    chain: ChainResult | None = None

    @property
    def clifford_type(self) -> tuple[int, int] | None:
        if self.chain is None:
            return None
        return self.chain.parameters.p, self.chain.parameters.q


def chains_in(path: str | os.PathLike[str]) -> list[ChainResult]:
    """The chains of a file written by :func:`mvl.save` (one), :func:`mvl.save_scan`
    (its completed points) or :func:`mvl.save_tempering` (its rungs, in ladder order)."""
    with h5py.File(path, "r") as f:
        kind = f.attrs.get("format")
    if kind == SCAN_FORMAT:
        return load_scan(path).completed()
    if kind == TEMPERING_FORMAT:
        return load_tempering(path).chains
    return [load(path)]


def select_g2(chains: list[ChainResult], g2: list[float]) -> list[int]:
    """The indices of the chains whose g2 is one of ``g2`` (within G2_MATCH_ABS)."""
    return [i for i, chain in enumerate(chains) if any(abs(chain.parameters.g2 - value) <= G2_MATCH_ABS for value in g2)]


def spectra_of(source: SpectraSource) -> Spectra:
    """The spectra of a source (see the module docstring); rows sorted ascending."""
    chain: ChainResult | None = None
    if isinstance(source, (str, os.PathLike)):
        found = chains_in(Path(source))
        if len(found) != 1:
            raise ValueError(f"{source} holds {len(found)} chains; pass one of mvl.spectral.chains_in(path)")
        chain = found[0]
    elif isinstance(source, ChainResult):
        chain = source
    if chain is not None:
        if chain.spectra is None:
            raise ValueError("the chain recorded no spectra (run it with spectra=True, or --spectra)")
        raw: npt.ArrayLike = chain.spectra
    else:
        raw = source  # type: ignore[assignment]
    values = np.asarray(raw, dtype=np.float64)
    if values.ndim == 1:
        values = values[np.newaxis, :]
    if values.ndim != 2 or values.shape[0] == 0 or values.shape[1] == 0:
        raise ValueError(f"expected spectra as rows of a non-empty 2-d array, got shape {values.shape}")
    if not np.all(np.isfinite(values)):
        raise ValueError("the spectra contain non-finite eigenvalues")
    return Spectra(np.sort(values, axis=1), chain)
