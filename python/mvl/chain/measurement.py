"""What a chain measures, and where each measurement goes: the series in
memory, the spectra in memory or in the chain file, and the caller's hooks."""

from __future__ import annotations

import array
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

import _mvl

from .. import _engine
from ..fermions import fermion_structure, reduced_determinant_sign, sector_count
from ..io.stream import ChainStream
from ..results import ChainParameters, ChainResult
from ..results.condensate import h_type_count

__all__ = ["SERIES_NAMES", "Measurements"]

SERIES_NAMES = ("acceptance", "action", "trace_d2", "trace_d4")


class Measurements:
    """The measurements of one chain so far.

    Spectra are kept in memory (``keep_spectra``), appended to the chain
    file by ``stream``, or only handed to ``on_spectrum``; ``on_operator``
    sees the operator itself. Where the sign of det' D changes and the
    number of flavours is odd, the sign is read from the spectrum at every
    measurement (:mod:`mvl.fermions`).
    """

    def __init__(
        self,
        par: ChainParameters,
        keep_spectra: bool,
        on_spectrum: Callable[[npt.NDArray[np.float64]], None] | None,
        on_operator: Callable[[_mvl.DiracOperator], None] | None = None,
    ) -> None:
        self.par = par
        self.on_spectrum = on_spectrum
        self.on_operator = on_operator
        self.series = {name: array.array("d") for name in SERIES_NAMES}
        self.h_count = h_type_count(par.p, par.q)
        # n_H components per measurement, row after row; None for a run resumed from a
        # checkpoint that measured before the condensate was recorded.
        self.trace_modes: array.array[float] | None = array.array("d")
        self.spectra: list[npt.NDArray[np.float64]] | None = [] if keep_spectra else None
        structure = fermion_structure(par.p, par.q, par.dim)
        self.kernel = structure.kernel
        self.fermion_sign = array.array("d") if structure.records_sign(par.fermions) else None
        # With fermions where the zeros of det' D separate sectors (p - q = 1 mod 4): the number of
        # negative eigenvalues of M for (1, 0), of D outside its kernel for the other types.
        self.sector_count = sector_count(par.p, par.q, par.dim, par.fermions)
        self.sectors = array.array("q") if self.sector_count is not None else None
        self.stream: ChainStream | None = None

    @property
    def count(self) -> int:
        return len(self.series["trace_d2"])

    def take(self, dirac: _mvl.DiracOperator, index: int, rate: float) -> dict[str, float]:
        """Measure the operator after measurement interval ``index``, whose
        acceptance rate was ``rate``; returns the values by name."""
        d2 = _mvl.Action(1.0, 0.0).calculate_s(dirac)
        d4 = _mvl.Action(0.0, 1.0).calculate_s(dirac)
        modes = _engine.condensate(dirac)
        values = {
            "sweep": float((index + 1) * self.par.measure_every),
            "acceptance": rate,
            "action": self.par.g2 * d2 + self.par.g4 * d4,
            "trace_d2": d2,
            "trace_d4": d4,
            "condensate": float(np.sqrt(modes @ modes)),
        }
        for name in SERIES_NAMES:
            self.series[name].append(values[name])
        if self.trace_modes is not None:
            self.trace_modes.extend(modes)
        if self.on_operator is not None:
            self.on_operator(dirac)
        counting = self.sector_count
        wanted = (self.par.spectra or self.on_spectrum is not None or self.fermion_sign is not None
                  or (counting is not None and counting.needs_spectrum))  # fmt: skip
        spectrum = _engine.eigenvalues(dirac)[:, 0] if wanted else None
        sector = None
        if self.sectors is not None and counting is not None:
            sector = counting.count(dirac, spectrum)
            self.sectors.append(sector)
        sign = None
        if self.fermion_sign is not None and spectrum is not None:  # k odd: sign^k = sign
            sign = reduced_determinant_sign(spectrum, self.kernel)
            self.fermion_sign.append(sign)
        if self.on_spectrum is not None and spectrum is not None:
            self.on_spectrum(spectrum)
        if self.spectra is not None and spectrum is not None:
            self.spectra.append(spectrum)
        if self.stream is not None:
            self.stream.append(values, modes if self.trace_modes is not None else None, spectrum, sign, sector)
        return values

    def _spectra_rows(self) -> npt.NDArray[np.float64]:
        assert self.spectra is not None
        side = 2 ** ((self.par.p + self.par.q) // 2) * self.par.dim**2
        return np.array(self.spectra, dtype=np.float64).reshape(len(self.spectra), side)

    def _trace_mode_rows(self) -> npt.NDArray[np.float64] | None:
        if self.trace_modes is None:
            return None
        return np.array(self.trace_modes, dtype=np.float64).reshape(self.count, self.h_count)

    def fill(self, result: ChainResult) -> None:
        """Put the series (and the spectra kept in memory) into ``result``."""
        result.sweep = np.arange(1, self.count + 1, dtype=np.int64) * self.par.measure_every
        for name in SERIES_NAMES:
            setattr(result, name, np.array(self.series[name], dtype=np.float64))
        result.trace_modes = self._trace_mode_rows()
        if self.fermion_sign is not None:
            result.fermion_sign = np.array(self.fermion_sign, dtype=np.float64)
        if self.sectors is not None:
            result.sectors = np.array(self.sectors, dtype=np.int64)
        if self.spectra is not None:
            result.spectra = self._spectra_rows()

    def state(self) -> dict[str, Any]:
        """The measurements, for a checkpoint."""
        record: dict[str, Any] = {
            f"series_{name}": np.array(self.series[name], dtype=np.float64) for name in SERIES_NAMES
        }
        if self.trace_modes is not None:
            record["trace_modes"] = self._trace_mode_rows()
        if self.fermion_sign is not None:
            record["fermion_sign"] = np.array(self.fermion_sign, dtype=np.float64)
        if self.sectors is not None:
            record["sectors"] = np.array(self.sectors, dtype=np.int64)
        if self.spectra is not None:
            record["spectra"] = self._spectra_rows()
        return record

    def restore(self, saved: dict[str, Any]) -> None:
        for name in SERIES_NAMES:
            self.series[name] = array.array("d", saved[f"series_{name}"].tolist())
        if "trace_modes" in saved:
            self.trace_modes = array.array("d", np.asarray(saved["trace_modes"], dtype=np.float64).ravel().tolist())
        else:  # a checkpoint from before the condensate: record it only if nothing was measured yet
            self.trace_modes = array.array("d") if self.count == 0 else None
        if self.fermion_sign is not None:
            self.fermion_sign = array.array("d", np.asarray(saved["fermion_sign"], dtype=np.float64).tolist())
        if self.sectors is not None and "sectors" in saved:
            self.sectors = array.array("q", np.asarray(saved["sectors"], dtype=np.int64).tolist())
        elif self.sectors is not None and self.count:  # a checkpoint from before this type recorded its sector
            self.sectors = None
        if self.spectra is not None:
            self.spectra = list(saved["spectra"])
