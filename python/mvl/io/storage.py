"""Chain results in HDF5 files.

Layout of a chain (at the root of a file written by :func:`save`, or in any
group with :func:`write_result`):

* attributes ``format`` = "mvl.chain", ``format_version``, the library and
  package versions, ``scale_used``, ``thermalization_acceptance``,
  ``interrupted``, ``complete``, ``elapsed`` (seconds), ``created``
  (UTC, ISO 8601) and ``warnings`` (the result's messages, one string each;
  a file without it has none);
* group ``parameters``: one attribute per run parameter (p, q, dim, g2, g4,
  sweeps, thermalization, measure_every, scale, tune, target_acceptance,
  tune_interval, seed, spectra, sampler, trajectory_steps,
  eigenvalue_sweeps, start; a file from before a parameter existed loads
  with its default);
* group ``series``: datasets ``sweep``, ``acceptance``, ``action``,
  ``trace_d2`` and ``trace_d4``, one entry per measurement, and
  ``trace_modes``, one row of n_H entries per measurement (the condensate
  Tr M_k / N of the H-type matrices; a file from before it was recorded
  loads with ``trace_modes`` None), and ``fermion_sign``, the sign of
  det' D at every measurement, only for the chains that record it
  (:mod:`mvl.fermions`), and ``sectors``, the sector of D at every
  measurement, only for chains with fermions on the types whose zeros of
  det' D separate sectors (a file from before it was kept loads with
  ``sectors`` None);
* dataset ``spectra`` (measurements x eigenvalues), when recorded;
* group ``tuning``: datasets ``scale``, ``acceptance`` and ``seed``, one
  entry per thermalisation block of a tuned run.

:func:`save` writes to a temporary name beside the target and renames it
only once the file is complete, so a run or a write that fails midway never
leaves a file under the target name, and an existing file there is replaced
only by a complete one. An interrupted run saved on purpose is marked by
``interrupted`` = true and ``complete`` = false.
"""

from __future__ import annotations

import contextlib
import dataclasses
import datetime
import os
import typing
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import h5py
import numpy as np

from ..results import ChainParameters, ChainResult
from .state import atomic_write

__all__ = [
    "FORMAT",
    "FORMAT_VERSION",
    "SCALARS",
    "SERIES",
    "TRACE_MODES",
    "FERMION_SIGN",
    "SECTORS",
    "TUNING",
    "load",
    "read_warnings",
    "open_for_reading",
    "read_result",
    "save",
    "write_result",
    "write_warnings",
]

FORMAT = "mvl.chain"
FORMAT_VERSION = 1

SERIES = ("sweep", "acceptance", "action", "trace_d2", "trace_d4")
TRACE_MODES = "trace_modes"  # the dataset of the condensate, (measurements, n_H), beside SERIES
FERMION_SIGN = "fermion_sign"  # the dataset of the sign of det' D, when recorded, beside SERIES
SECTORS = "sectors"  # the dataset of the sector of D (mvl.fermions.SectorCount), when recorded, beside SERIES
TUNING = {"scale": "tuning_scale", "acceptance": "tuning_acceptance", "seed": "tuning_seed"}
SCALARS = ("scale_used", "thermalization_acceptance", "interrupted", "elapsed", "library_version", "package_version")


def write_warnings(attrs: h5py.AttributeManager, messages: tuple[str, ...]) -> None:
    """The attribute ``warnings``: one variable-length string per message."""
    attrs.create("warnings", np.array(messages, dtype=object), dtype=h5py.string_dtype())


def read_warnings(attrs: h5py.AttributeManager) -> tuple[str, ...]:
    """The messages of the attribute ``warnings``; none when the file has no such attribute."""
    return tuple(_plain(message) for message in attrs.get("warnings", ()))


def write_result(group: h5py.Group, result: ChainResult) -> None:
    """Write one chain into an open HDF5 group."""
    group.attrs["format"] = FORMAT
    group.attrs["format_version"] = FORMAT_VERSION
    for name in SCALARS:
        group.attrs[name] = getattr(result, name)
    write_warnings(group.attrs, result.warnings)
    group.attrs["complete"] = result.complete
    group.attrs["created"] = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    parameters = group.create_group("parameters")
    for name, value in dataclasses.asdict(result.parameters).items():
        parameters.attrs[name] = value
    series = group.create_group("series")
    for name in SERIES:
        series.create_dataset(name, data=getattr(result, name))
    if result.trace_modes is not None:
        series.create_dataset(TRACE_MODES, data=result.trace_modes)
    if result.fermion_sign is not None:
        series.create_dataset(FERMION_SIGN, data=result.fermion_sign)
    if result.sectors is not None:
        series.create_dataset(SECTORS, data=result.sectors)
    if result.spectra is not None:
        group.create_dataset("spectra", data=np.asarray(result.spectra))
    tuning = group.create_group("tuning")
    for name, attribute in TUNING.items():
        tuning.create_dataset(name, data=getattr(result, attribute))


def _plain(value: Any) -> Any:
    return value.decode() if isinstance(value, bytes) else value


def read_result(group: h5py.Group) -> ChainResult:
    """Read one chain from an open HDF5 group written by :func:`write_result`."""
    where = f"{group.file.filename}:{group.name}"
    if group.attrs.get("format") != FORMAT:
        raise ValueError(f"{where} holds no mvl chain (format attribute missing)")
    if int(group.attrs["format_version"]) > FORMAT_VERSION:
        raise ValueError(
            f"{where} has format version {group.attrs['format_version']}; "
            f"this mvl reads up to {FORMAT_VERSION}"
        )
    hints = typing.get_type_hints(ChainParameters)
    stored = group["parameters"].attrs
    # Files from before a parameter existed take its default.
    parameters = ChainParameters(
        **{f.name: hints[f.name](_plain(stored[f.name])) for f in dataclasses.fields(ChainParameters) if f.name in stored}
    )
    # A file still being written may hold one series entry more than another.
    recorded = [name for name in (*SERIES, TRACE_MODES, FERMION_SIGN, SECTORS) if name in group["series"]]
    rows = min(group["series"][name].shape[0] for name in recorded)
    if "spectra" in group:
        rows = min(rows, group["spectra"].shape[0])
    values: dict[str, Any] = {name: group["series"][name][:rows] for name in recorded}
    values.update({attribute: group["tuning"][name][()] for name, attribute in TUNING.items()})
    values["spectra"] = group["spectra"][:rows] if "spectra" in group else None
    for name in SCALARS:
        value = group.attrs[name]
        values[name] = value.decode() if isinstance(value, bytes) else value.item() if isinstance(value, np.generic) else value
    values["interrupted"] = bool(values["interrupted"])
    return ChainResult(parameters, **values, warnings=read_warnings(group.attrs))


@contextlib.contextmanager
def atomic_h5_file(path: str | os.PathLike[str]) -> Iterator[h5py.File]:
    """An HDF5 file open for writing that appears at ``path`` only when the
    block completes: it is written under a hidden temporary name in the same
    folder, fsynced and renamed at the end, so an interrupted or failing write
    never leaves a file that looks complete (nor touches an existing one)."""
    with atomic_write(path) as partial:
        with h5py.File(partial, "x") as f:
            yield f


def save(result: ChainResult, path: str | os.PathLike[str]) -> Path:
    """Write a chain to an HDF5 file at ``path``, replacing it atomically.

    The file holds the parameters, the series, the spectra (when recorded),
    the tuning and the warnings of the chain, in the layout of
    :mod:`mvl.io.storage`; it is written under a temporary name beside the
    target and renamed only once complete, so an existing file is replaced
    only by a complete one.

    Parameters
    ----------
    result : mvl.ChainResult
        The chain.
    path : str or os.PathLike
        The file.

    Returns
    -------
    pathlib.Path
        The path written.

    Raises
    ------
    OSError
        When the file cannot be written.

    See Also
    --------
    mvl.load : Read it back.
    mvl.run_chain : Its ``output`` streams the same file while the chain runs.

    Examples
    --------
    >>> import mvl, pathlib, tempfile
    >>> r = mvl.run_chain(1, 0, 3, -2.0, 1.0, thermalization=100, sweeps=200,
    ...                   seed=1, progress=False)
    >>> folder = tempfile.TemporaryDirectory()
    >>> path = mvl.save(r, pathlib.Path(folder.name) / "chain.h5")
    >>> mvl.load(path).measurements
    200
    >>> folder.cleanup()
    """
    with atomic_h5_file(path) as f:
        write_result(f, result)
    return Path(path)


def open_for_reading(path: str | os.PathLike[str]) -> h5py.File:
    """Open an HDF5 file to read, also one whose writer was killed while it
    streamed (such a file refuses ordinary readers, not concurrent ones)."""
    try:
        return h5py.File(path, "r")
    except OSError:
        if not Path(path).is_file():
            raise
        return h5py.File(path, "r", swmr=True)


def load(path: str | os.PathLike[str]) -> ChainResult:
    """Read a chain from an HDF5 file written by :func:`save` or streamed by a run.

    A run's file that is not finished (still being written, or whose writer
    was killed) loads with ``complete`` false, with the measurements it holds.

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Returns
    -------
    mvl.ChainResult
        The chain; a file from before a parameter existed loads with its
        default.

    Raises
    ------
    ValueError
        When the file holds no mvl chain, or one of a newer format version.
    OSError
        When the file cannot be read.

    See Also
    --------
    mvl.save : Write a chain.
    mvl.load_scan, mvl.load_tempering, mvl.load_multicanonical : The other files.

    Examples
    --------
    >>> import mvl, pathlib, tempfile
    >>> r = mvl.run_chain(1, 0, 3, -2.0, 1.0, thermalization=100, sweeps=200,
    ...                   seed=1, progress=False)
    >>> folder = tempfile.TemporaryDirectory()
    >>> loaded = mvl.load(mvl.save(r, pathlib.Path(folder.name) / "chain.h5"))
    >>> loaded.complete, bool((loaded.trace_d2 == r.trace_d2).all())
    (True, True)
    >>> folder.cleanup()
    """
    with open_for_reading(path) as f:
        return read_result(f)
