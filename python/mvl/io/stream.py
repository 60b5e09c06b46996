"""Chain files written while the chain runs.

:class:`ChainStream` keeps a chain file (the layout of :mod:`mvl.io.storage`)
open in HDF5's single-writer/multiple-reader mode and appends each
measurement, and each spectrum (chunked, compressed), as it is taken, so
that a run's memory does not grow with its length. In that mode the file on
disk is consistent at every moment: a killed run leaves a readable file
holding the measurements flushed before the kill. The attribute ``complete``
stays false until :meth:`ChainStream.finish`; :func:`mvl.load` reads an
unfinished file as a result whose ``complete`` is false, with the
measurements written so far.

An interrupted stream is continued with ``resume_count``: the first
``resume_count`` measurements (those a checkpoint vouches for) are copied
into a fresh file that replaces the old one atomically, and the run appends
from there.

:class:`StoredSpectra` gives the spectra of such a file without loading
them: ``len``, ``shape``, indexing and ``blocks`` read from the file, and
``numpy.asarray`` reads everything.
"""

from __future__ import annotations

import dataclasses
import datetime
import os
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import Any

import h5py
import numpy as np
import numpy.typing as npt

from ..results import ChainParameters, ChainResult
from .state import atomic_write
from ..results.condensate import h_type_count
from ..fermions import fermion_structure, sector_count
from .storage import (FERMION_SIGN, FORMAT, FORMAT_VERSION, SCALARS, SECTORS, SERIES, TRACE_MODES, TUNING, open_for_reading,
                      write_warnings)  # fmt: skip

__all__ = ["ChainStream", "StoredSpectra"]

_ROWS_PER_COPY = 256  # spectra copied at a time when a stream is resumed


def _spectra_chunks(side: int) -> tuple[int, int]:
    """About 256 KiB a chunk, whole spectra each."""
    return max(1, min(64, (1 << 15) // max(side, 1))), side


class ChainStream:
    """Appends the measurements of one chain to its file as they are taken."""

    def __init__(self, path: str | os.PathLike[str], parameters: ChainParameters, versions: Mapping[str, str],
                 *, resume_count: int | None = None, trace_modes: bool = True) -> None:  # fmt: skip
        self.path = Path(path)
        self.records_trace_modes = trace_modes  # False: a run continued from before the condensate was recorded
        self.side = 2 ** ((parameters.p + parameters.q) // 2) * parameters.dim**2 if parameters.spectra else 0
        self.h_count = h_type_count(parameters.p, parameters.q)
        self.signed = fermion_structure(parameters.p, parameters.q, parameters.dim).records_sign(parameters.fermions)
        self.counts_sectors = sector_count(parameters.p, parameters.q, parameters.dim, parameters.fermions) is not None
        if resume_count is None:
            with atomic_write(self.path) as partial:
                with h5py.File(partial, "x", libver="latest") as f:
                    self._lay_out(f, parameters, versions)
        else:
            self._truncate(resume_count, parameters, versions)
        self.file = _open_single_writer(self.path)
        self.count = int(self.file["series"]["sweep"].shape[0])

    def _lay_out(self, f: h5py.File, parameters: ChainParameters, versions: Mapping[str, str]) -> None:
        """Everything the stream will fill: attributes are fixed before the
        single-writer mode starts, datasets are created empty and extendable."""
        f.attrs["format"] = FORMAT
        f.attrs["format_version"] = FORMAT_VERSION
        f.attrs["complete"] = False
        f.attrs["interrupted"] = False
        f.attrs["scale_used"] = np.nan
        f.attrs["thermalization_acceptance"] = np.nan
        f.attrs["elapsed"] = 0.0
        f.attrs["library_version"] = versions["library_version"]
        f.attrs["package_version"] = versions["package_version"]
        f.attrs["created"] = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
        group = f.create_group("parameters")
        for name, value in dataclasses.asdict(parameters).items():
            group.attrs[name] = value
        series = f.create_group("series")
        for name in SERIES:
            dtype = np.int64 if name == "sweep" else np.float64
            series.create_dataset(name, shape=(0,), maxshape=(None,), dtype=dtype, chunks=(4096,))
        if self.records_trace_modes:
            # The width is fixed, but HDF5 chunks no axis of length 0 (types without H-type matrices).
            series.create_dataset(TRACE_MODES, shape=(0, self.h_count), maxshape=(None, None), dtype=np.float64,
                                  chunks=(4096, max(self.h_count, 1)))  # fmt: skip
        if self.signed:
            series.create_dataset(FERMION_SIGN, shape=(0,), maxshape=(None,), dtype=np.float64, chunks=(4096,))
        if self.counts_sectors:
            series.create_dataset(SECTORS, shape=(0,), maxshape=(None,), dtype=np.int64, chunks=(4096,))
        if self.side:
            f.create_dataset("spectra", shape=(0, self.side), maxshape=(None, self.side), dtype=np.float64,
                             chunks=_spectra_chunks(self.side), compression="gzip", compression_opts=1, shuffle=True)  # fmt: skip
        tuning = f.create_group("tuning")
        for name in TUNING:
            tuning.create_dataset(name, shape=(0,), maxshape=(None,), dtype=np.int64 if name == "seed" else np.float64)

    def _truncate(self, count: int, parameters: ChainParameters, versions: Mapping[str, str]) -> None:
        """Replace the file by one holding its first ``count`` measurements."""
        try:
            old = open_for_reading(self.path)
        except OSError as error:
            raise ValueError(f"cannot continue the chain file {str(self.path)!r}: {error}") from None
        with old, atomic_write(self.path) as partial:
            available = min(old["series"][name].shape[0] for name in (*SERIES, TRACE_MODES, FERMION_SIGN, SECTORS)
                            if name in old["series"])
            if self.side and "spectra" in old:
                available = min(available, old["spectra"].shape[0])
            if available < count:
                raise ValueError(
                    f"the chain file {str(self.path)!r} holds {available} measurements, "
                    f"fewer than the {count} its checkpoint counts"
                )
            with h5py.File(partial, "x", libver="latest") as f:
                self._lay_out(f, parameters, versions)
                f.attrs["created"] = old.attrs["created"]
                for name in SERIES:
                    f["series"][name].resize((count,))
                    f["series"][name][:] = old["series"][name][:count]
                if self.records_trace_modes and count:
                    if TRACE_MODES not in old["series"]:
                        raise ValueError(f"the chain file {str(self.path)!r} holds no condensate, which its "
                                         "checkpoint counts: they belong to different runs")  # fmt: skip
                    f["series"][TRACE_MODES].resize((count, self.h_count))
                    f["series"][TRACE_MODES][:] = old["series"][TRACE_MODES][:count]
                if self.signed:
                    f["series"][FERMION_SIGN].resize((count,))
                    f["series"][FERMION_SIGN][:] = old["series"][FERMION_SIGN][:count]
                if self.counts_sectors and SECTORS not in old["series"] and count:
                    # a file from before the sector was kept: the chain goes on without it
                    del f["series"][SECTORS]
                    self.counts_sectors = False
                elif self.counts_sectors:
                    f["series"][SECTORS].resize((count,))
                    f["series"][SECTORS][:] = old["series"][SECTORS][:count]
                if self.side:
                    f["spectra"].resize((count, self.side))
                    for start in range(0, count, _ROWS_PER_COPY):
                        stop = min(count, start + _ROWS_PER_COPY)
                        f["spectra"][start:stop] = old["spectra"][start:stop]

    def append(self, values: Mapping[str, float], trace_modes: npt.NDArray[np.float64] | None,
               spectrum: npt.NDArray[np.float64] | None, fermion_sign: float | None = None,
               sector: int | None = None) -> None:  # fmt: skip
        """One measurement: the series values by name, the condensate, the
        spectrum and (for the chains that record them) the sign of det' D and the sector."""
        row = self.count
        if self.signed:
            dataset = self.file["series"][FERMION_SIGN]
            dataset.resize((row + 1,))
            dataset[row] = fermion_sign
        if self.counts_sectors and sector is not None:
            dataset = self.file["series"][SECTORS]
            dataset.resize((row + 1,))
            dataset[row] = sector
        for name in SERIES:
            dataset = self.file["series"][name]
            dataset.resize((row + 1,))
            dataset[row] = values[name]
        if self.records_trace_modes and trace_modes is not None:
            dataset = self.file["series"][TRACE_MODES]
            dataset.resize((row + 1, self.h_count))
            dataset[row] = trace_modes
        if self.side and spectrum is not None:
            dataset = self.file["spectra"]
            dataset.resize((row + 1, self.side))
            dataset[row] = spectrum
        self.count = row + 1

    def flush(self) -> None:
        """Make everything appended so far durable (before a checkpoint vouches for it)."""
        self.file.flush()
        os.fsync(self.file.id.get_vfd_handle())

    def close(self) -> None:
        if self.file.id.valid:
            self.flush()
            self.file.close()

    def finish(self, result: ChainResult) -> None:
        """Close the stream and put in its place, atomically, the finished
        file with what is known only at the end; ``complete`` is set when the
        chain took every planned measurement. The streamed file is never
        reopened for writing: a kill at any moment leaves one of the two."""
        self.close()
        with open_for_reading(self.path) as streamed, atomic_write(self.path) as partial:
            with h5py.File(partial, "x", libver="latest") as f:
                for name, value in streamed.attrs.items():
                    f.attrs[name] = value
                for name in ("parameters", "series", *(("spectra",) if "spectra" in streamed else ())):
                    streamed.copy(streamed[name], f, name=name)
                for name in SCALARS:
                    f.attrs[name] = getattr(result, name)
                f.attrs["complete"] = result.complete
                write_warnings(f.attrs, result.warnings)
                tuning = f.create_group("tuning")
                for name, attribute in TUNING.items():
                    tuning.create_dataset(name, data=getattr(result, attribute))

    def spectra(self) -> StoredSpectra | None:
        return StoredSpectra(self.path) if self.side else None


def _open_single_writer(path: Path) -> h5py.File:
    """Open for appending in single-writer/multiple-reader mode from the start,
    so that the file is never open in the ordinary write mode, whose flags
    would lock out every reader after a kill."""
    access = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
    access.set_libver_bounds(h5py.h5f.LIBVER_LATEST, h5py.h5f.LIBVER_LATEST)
    handle = h5py.h5f.open(os.fsencode(path), h5py.h5f.ACC_RDWR | h5py.h5f.ACC_SWMR_WRITE, fapl=access)
    return h5py.File(handle)


class StoredSpectra:
    """The spectra of a chain file, read from the file on demand."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)
        with open_for_reading(self.path) as f:
            rows = min(f["series"][name].shape[0] for name in (*SERIES, TRACE_MODES) if name in f["series"])
            self.shape: tuple[int, int] = (min(rows, f["spectra"].shape[0]), int(f["spectra"].shape[1]))

    def __len__(self) -> int:
        return self.shape[0]

    @property
    def size(self) -> int:
        return self.shape[0] * self.shape[1]

    def __getitem__(self, key: Any) -> npt.NDArray[np.float64]:
        return np.asarray(self)[key] if not isinstance(key, (int, slice)) else self._read(key)

    def _read(self, key: int | slice) -> npt.NDArray[np.float64]:
        rows = range(self.shape[0])[key]
        with open_for_reading(self.path) as f:
            if isinstance(rows, int):
                return np.asarray(f["spectra"][rows], dtype=np.float64)
            if rows.step == 1:
                return np.asarray(f["spectra"][rows.start : rows.stop], dtype=np.float64)
            return np.asarray(f["spectra"][: self.shape[0]], dtype=np.float64)[key]

    def blocks(self, rows: int = _ROWS_PER_COPY) -> Iterator[npt.NDArray[np.float64]]:
        """The spectra in consecutive blocks of at most ``rows`` rows."""
        for start in range(0, self.shape[0], rows):
            yield self._read(slice(start, min(self.shape[0], start + rows)))

    def __array__(self, dtype: Any = None, copy: Any = None) -> npt.NDArray[Any]:
        values = self._read(slice(0, self.shape[0]))
        return values if dtype is None else values.astype(dtype)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, (StoredSpectra, np.ndarray)):
            return bool(np.array_equal(np.asarray(self), np.asarray(other)))
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]
