"""Multicanonical runs in one HDF5 file.

Layout: root attributes ``format`` = "mvl.multicanonical",
``format_version``, ``scale_used``, ``range_means``, ``converged``,
``interrupted``, ``complete``, ``elapsed``, ``warnings`` and the versions;
group ``parameters`` (one attribute per parameter); group ``weight``
(attributes ``t_first``, ``t_last``, ``slope_below``, ``slope_above``,
dataset ``values``: the frozen W); group ``iterations`` (datasets
``flatness``, ``histograms``, ``weights``, ``modification``: the recursion); datasets
``trace_d2``, ``trace_d4``, ``acceptance`` and, for odd p + q,
``order_parameter``, each (walkers, measurements), ``trace_modes``
(walkers, measurements, n_H: Tr M_k / N of the H-type matrices; from
format 2 on, absent in format 1 files, whose runs load with None), and for
a run that recorded it ``heat_kernel`` (walkers, measurements, 3, t; the
grid is the parameter ``heat_kernel_t``). A run with several
windows adds the group ``windows``: datasets ``weight_error``,
``iteration_window``, ``window``, ``swap_attempts``, ``swap_accepted`` and a
group ``piece{j}`` per window, laid out as ``weight``.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

import h5py
import numpy as np

from ..io.storage import atomic_h5_file, open_for_reading
from .result import MulticanonicalParameters, MulticanonicalResult
from .weight import WeightTable

__all__ = ["FORMAT", "is_multicanonical_file", "load_multicanonical", "save_multicanonical"]

FORMAT = "mvl.multicanonical"
FORMAT_VERSION = 2  # 2: the condensate; a file of a later version is refused
_SERIES = ("trace_d2", "trace_d4", "acceptance")
_OPTIONAL_SERIES = ("order_parameter", "heat_kernel", "trace_modes", "fermion_sign", "sectors")
_ITERATIONS = {"flatness": "iteration_flatness", "histograms": "iteration_histograms", "weights": "iteration_weights",
               "modification": "iteration_modification"}
_WEIGHT = ("t_first", "t_last", "slope_below", "slope_above")
_WINDOWS = ("weight_error", "iteration_window", "window", "swap_attempts", "swap_accepted")


def save_multicanonical(result: MulticanonicalResult, path: str | os.PathLike[str]) -> Path:
    """Write a multicanonical run to an HDF5 file at ``path``, replacing it atomically.

    The file holds everything of the result, so that :func:`load_multicanonical`
    gives it back equal, field by field; its layout is that of
    :mod:`mvl.multicanonical.storage`.

    Parameters
    ----------
    result : mvl.MulticanonicalResult
        The run to write.
    path : str or os.PathLike
        The file; an existing one is replaced only once the new one is
        complete.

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
    mvl.load_multicanonical : Read it back.
    mvl.save : The file of a chain.

    Examples
    --------
    >>> import mvl
    >>> r = mvl.run_multicanonical(
    ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
    ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
    ...     max_iterations=30, seed=11, walkers=2, progress=False)
    >>> import tempfile, pathlib
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = mvl.save_multicanonical(r, pathlib.Path(folder) / "muca.h5")
    ...     mvl.load_multicanonical(path) == r
    True
    """
    with atomic_h5_file(path) as f:
        f.attrs["format"], f.attrs["format_version"] = FORMAT, FORMAT_VERSION
        for name in ("scale_used", "converged", "interrupted", "elapsed", "library_version", "package_version"):
            f.attrs[name] = getattr(result, name)
        f.attrs["range_means"] = np.array(result.range_means)
        f.attrs["complete"] = result.complete
        f.attrs["warnings"] = np.array(result.warnings, dtype=h5py.string_dtype())
        parameters = f.create_group("parameters")
        for name, value in vars(result.parameters).items():
            if value is not None:
                parameters.attrs[name] = np.array(value) if isinstance(value, tuple) else value
        _write_weight(f.create_group("weight"), result.weight)
        iterations = f.create_group("iterations")
        for name, field in _ITERATIONS.items():
            iterations.create_dataset(name, data=getattr(result, field))
        for name in _SERIES:
            f.create_dataset(name, data=getattr(result, name))
        for name in _OPTIONAL_SERIES:
            if getattr(result, name) is not None:
                f.create_dataset(name, data=getattr(result, name))
        if result.window_weights:
            windows = f.create_group("windows")
            for name in _WINDOWS:
                windows.create_dataset(name, data=getattr(result, name))
            for j, piece in enumerate(result.window_weights):
                _write_weight(windows.create_group(f"piece{j}"), piece)
    return Path(path)


def _write_weight(group: h5py.Group, weight: WeightTable) -> None:
    for name in _WEIGHT:
        group.attrs[name] = getattr(weight, name)
    group.create_dataset("values", data=weight.values)


def _read_weight(group: h5py.Group) -> WeightTable:
    first, last, below, above = (float(group.attrs[name]) for name in _WEIGHT)
    return WeightTable(first, last, group["values"][()], below, above)


def _read_windows(f: h5py.File) -> dict[str, Any]:
    if "windows" not in f:
        return {}
    windows = f["windows"]
    pieces = sorted((int(name[len("piece"):]), name) for name in windows if name.startswith("piece"))
    return {"window_weights": tuple(_read_weight(windows[name]) for _, name in pieces),
            **{name: windows[name][()] for name in _WINDOWS}}  # fmt: skip


def _read_optional_series(f: h5py.File) -> dict[str, Any]:
    return {name: f[name][()] if name in f else None for name in _OPTIONAL_SERIES}


def is_multicanonical_file(path: str | os.PathLike[str]) -> bool:
    with open_for_reading(path) as f:
        return bool(f.attrs.get("format") == FORMAT)


def _plain(value: Any) -> Any:
    if isinstance(value, bytes):
        return value.decode()
    return value.item() if isinstance(value, np.generic) else value


def load_multicanonical(path: str | os.PathLike[str]) -> MulticanonicalResult:
    """Read a multicanonical run written by :func:`save_multicanonical`.

    Files of format version 1 hold no condensate: their runs load with
    ``trace_modes`` None.

    Every canonical answer can be taken again from the file, without the run.

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Returns
    -------
    mvl.MulticanonicalResult
        The run, equal to the one written.

    Raises
    ------
    ValueError
        When the file holds no multicanonical run (its ``format`` attribute is
        not "mvl.multicanonical"), or one of a later format version than this
        package reads.
    OSError
        When the file cannot be read.

    See Also
    --------
    mvl.save_multicanonical : Write it.
    mvl.load : Read a chain.

    Examples
    --------
    >>> import mvl
    >>> r = mvl.run_multicanonical(
    ...     2, 0, 4, (-3.2, -2.4), 1.0, sweeps=4000, thermalization=200,
    ...     measure_every=2, range_sweeps=400, bins=24, iteration_sweeps=300,
    ...     max_iterations=30, seed=11, walkers=2, progress=False)
    >>> import tempfile, pathlib
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = mvl.save_multicanonical(r, pathlib.Path(folder) / "muca.h5")
    ...     loaded = mvl.load_multicanonical(path)
    >>> loaded.round_trips() == r.round_trips()
    True
    """
    with open_for_reading(path) as f:
        if f.attrs.get("format") != FORMAT:
            raise ValueError(f"{path} holds no mvl multicanonical run (format attribute missing)")
        version = int(f.attrs.get("format_version", 1))
        if version > FORMAT_VERSION:
            raise ValueError(f"{path} holds a multicanonical run of format version {version}; this mvl reads "
                             f"versions 1 to {FORMAT_VERSION}")  # fmt: skip
        stored = {name: _plain(value) for name, value in f["parameters"].attrs.items()}
        for name in ("g2_range", "t2_range", "heat_kernel_t"):
            stored[name] = tuple(float(v) for v in stored[name]) if name in stored else None
        weight = _read_weight(f["weight"])
        means = f.attrs["range_means"]
        return MulticanonicalResult(
            parameters=MulticanonicalParameters(**stored), weight=weight, scale_used=float(f.attrs["scale_used"]),
            range_means=(float(means[0]), float(means[1])),
            **{field: f["iterations"][name][()] for name, field in _ITERATIONS.items()},
            converged=bool(f.attrs["converged"]), **{name: f[name][()] for name in _SERIES},
            **_read_optional_series(f),
            interrupted=bool(f.attrs["interrupted"]), elapsed=float(f.attrs["elapsed"]),
            warnings=tuple(str(w.decode() if isinstance(w, bytes) else w) for w in f.attrs["warnings"]),
            library_version=str(f.attrs["library_version"]), package_version=str(f.attrs["package_version"]),
            **_read_windows(f),
        )  # fmt: skip
