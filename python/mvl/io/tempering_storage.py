"""Tempering runs in HDF5 files: the books of the exchange, and one chain
per rung in the layout of :mod:`mvl.io.storage`."""

from __future__ import annotations

import os
from typing import Any

import h5py
import numpy as np

from ..results.tempering import RECORD_NAMES, TemperingParameters, TemperingResult
from .storage import atomic_h5_file, read_result, read_warnings, write_result, write_warnings

__all__ = ["is_tempering_file", "load_tempering", "save_tempering"]

FORMAT = "mvl.tempering"
FORMAT_VERSION = 1
_ARRAYS = ("ladder", "g4", "replica", "swap_attempts", "swap_accepted", "round_trips")
_LADDERS = ("g2", "g4")  # the parameters that hold one value per rung


def save_tempering(result: TemperingResult, path: str | os.PathLike[str]) -> None:
    """Write a tempering run to one HDF5 file, replacing ``path`` atomically.

    Every rung's chain goes into the file with the exchange's records, so that
    :func:`load_tempering` gives the whole run back.

    Parameters
    ----------
    result : mvl.TemperingResult
        The run.
    path : str or os.PathLike
        The file.

    Raises
    ------
    OSError
        When the file cannot be written.

    See Also
    --------
    mvl.load_tempering : Read it back.
    mvl.run_tempering : The run.

    Notes
    -----
    Layout: root attributes ``format`` = "mvl.tempering", ``format_version``,
    ``round_trip_sweeps``, ``interrupted``, ``complete``, ``elapsed``, the
    versions and ``warnings`` (the exchange's; each rung's chain has its own);
    group ``parameters`` (one attribute per parameter, the ladder as given);
    datasets ``ladder``, ``g4``, ``replica``, ``swap_attempts``,
    ``swap_accepted``, ``round_trips`` and, for odd p + q,
    ``order_parameter``; group ``chains/NNN`` per rung in the layout of
    :func:`mvl.io.storage.write_result`.

    Examples
    --------
    >>> import mvl, pathlib, tempfile
    >>> t = mvl.run_tempering(1, 0, 3, [-2.5, -2.0], 1.0, sweeps=200,
    ...                       thermalization=50, seed=1, progress=False)
    >>> folder = tempfile.TemporaryDirectory()
    >>> mvl.save_tempering(t, pathlib.Path(folder.name) / "tempering.h5")
    >>> folder.cleanup()
    """
    with atomic_h5_file(path) as f:
        f.attrs["format"] = FORMAT
        f.attrs["format_version"] = FORMAT_VERSION
        for name in ("round_trip_sweeps", "interrupted", "elapsed", "library_version", "package_version"):
            f.attrs[name] = getattr(result, name)
        f.attrs["complete"] = result.complete
        write_warnings(f.attrs, result.warnings)
        parameters = f.create_group("parameters")
        for name, value in result.parameters.record().items():
            parameters.attrs[name] = np.array(value) if isinstance(value, tuple) else value
        for name in _ARRAYS:
            f.create_dataset(name, data=getattr(result, name))
        if result.order_parameter is not None:
            f.create_dataset("order_parameter", data=result.order_parameter)
        chains = f.create_group("chains")
        for r, chain in enumerate(result.chains):
            write_result(chains.create_group(f"{r:03d}"), chain)


def is_tempering_file(path: str | os.PathLike[str]) -> bool:
    """Whether the HDF5 file at ``path`` holds a tempering run.

    The command line uses it to tell a tempering file from a chain's.

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Returns
    -------
    bool
        True when its ``format`` attribute is "mvl.tempering".

    Raises
    ------
    OSError
        When the file cannot be read.

    See Also
    --------
    mvl.load_tempering : Read it.

    Examples
    --------
    >>> import mvl, pathlib, tempfile
    >>> t = mvl.run_tempering(1, 0, 3, [-2.5, -2.0], 1.0, sweeps=200,
    ...                       thermalization=50, seed=1, progress=False)
    >>> folder = tempfile.TemporaryDirectory()
    >>> path = pathlib.Path(folder.name) / "tempering.h5"
    >>> mvl.save_tempering(t, path)
    >>> mvl.tempering.is_tempering_file(path)
    True
    >>> folder.cleanup()
    """
    with h5py.File(path, "r") as f:
        return bool(f.attrs.get("format") == FORMAT)


def load_tempering(path: str | os.PathLike[str]) -> TemperingResult:
    """Read a tempering run written by :func:`save_tempering`.

    Every rung's chain comes back with the ladder and the exchange's records.

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Returns
    -------
    mvl.TemperingResult
        The run.

    Raises
    ------
    ValueError
        When the file holds no mvl tempering run.
    OSError
        When the file cannot be read.

    See Also
    --------
    mvl.save_tempering : Write it.

    Examples
    --------
    >>> import mvl, pathlib, tempfile
    >>> t = mvl.run_tempering(1, 0, 3, [-2.5, -2.0], 1.0, sweeps=200,
    ...                       thermalization=50, seed=1, progress=False)
    >>> folder = tempfile.TemporaryDirectory()
    >>> path = pathlib.Path(folder.name) / "tempering.h5"
    >>> mvl.save_tempering(t, path)
    >>> len(mvl.load_tempering(path).chains)
    2
    >>> folder.cleanup()
    """
    with h5py.File(path, "r") as f:
        if f.attrs.get("format") != FORMAT:
            raise ValueError(f"{path} holds no mvl tempering run (format attribute missing)")
        stored = dict(f["parameters"].attrs)
        values: dict[str, Any] = {}
        for name in RECORD_NAMES:
            if name not in stored:
                continue  # a file from before the parameter existed: its default
            value = stored[name]
            if name in _LADDERS:
                values[name] = tuple(float(v) for v in value)
            elif isinstance(value, bytes):
                values[name] = value.decode()
            else:
                values[name] = value.item() if isinstance(value, np.generic) else value
        par = TemperingParameters.from_record(values)
        scalars = {name: f.attrs[name] for name in ("round_trip_sweeps", "interrupted", "elapsed")}
        return TemperingResult(
            parameters=par,
            chains=[read_result(f["chains"][f"{r:03d}"]) for r in range(par.rungs)],
            **{name: f[name][()] for name in _ARRAYS},
            order_parameter=f["order_parameter"][()] if "order_parameter" in f else None,
            round_trip_sweeps=float(scalars["round_trip_sweeps"]), interrupted=bool(scalars["interrupted"]),
            elapsed=float(scalars["elapsed"]), library_version=str(f.attrs["library_version"]),
            package_version=str(f.attrs["package_version"]), warnings=read_warnings(f.attrs),
        )  # fmt: skip
