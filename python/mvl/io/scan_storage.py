"""Scans in HDF5 files: every point with its seed, and its chain (in the
layout of :mod:`mvl.io.storage`) or its failure."""

from __future__ import annotations

import dataclasses
import datetime
import os
from collections.abc import Callable
from pathlib import Path
from typing import Any

import h5py
import numpy as np

from ..results import ChainResult
from ..results.scan import PointFailure, ScanPoint, ScanResult
from .storage import atomic_h5_file, read_result, write_result

__all__ = ["FORMAT", "FORMAT_VERSION", "load_scan", "save_scan"]

FORMAT = "mvl.scan"  #: the ``format`` attribute of a scan file
FORMAT_VERSION = 1  #: the version of that format this package writes


def save_scan(outcome: ScanResult, path: str | os.PathLike[str]) -> Path:
    """Write a whole scan to one HDF5 file, replacing ``path`` atomically.

    The chain of every finished point and the error of every failed one go
    into one file, with the scan's seeds and settings.

    Parameters
    ----------
    outcome : mvl.ScanResult
        The scan.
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
    mvl.load_scan : Read it back.
    mvl.scan : The scan.

    Notes
    -----
    Layout: root attributes ``format`` = "mvl.scan", ``format_version``,
    ``root_seed`` (decimal string: it may exceed 64 bits), ``points``,
    ``elapsed`` and ``created``; group ``settings`` with the scan-wide chain
    settings as attributes; group ``points/NNNNNN`` for point NNNNNN with
    attributes ``seed`` and ``status`` ("ok" or "failed"), a group ``point``
    holding the point's fields (unset settings left out) and, for a finished
    point, its chain in the layout of :func:`mvl.io.storage.write_result`, or
    for a failed one the attributes ``error``, ``message`` and ``traceback``.

    Examples
    --------
    >>> import mvl, pathlib, tempfile
    >>> s = mvl.scan(mvl.grid([(1, 0)], [3], [-2.0, -1.5]), sweeps=200,
    ...              thermalization=50, seed=1,
    ...              executor=mvl.InProcessExecutor(), progress=False)
    >>> folder = tempfile.TemporaryDirectory()
    >>> mvl.save_scan(s, pathlib.Path(folder.name) / "scan.h5").name
    'scan.h5'
    >>> folder.cleanup()
    """
    with atomic_h5_file(path) as f:
        f.attrs["format"] = FORMAT
        f.attrs["format_version"] = FORMAT_VERSION
        f.attrs["root_seed"] = str(outcome.root_seed)
        f.attrs["points"] = len(outcome.points)
        f.attrs["elapsed"] = outcome.elapsed
        f.attrs["created"] = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
        settings = f.create_group("settings")
        for name, value in outcome.settings.items():
            settings.attrs[name] = value
        failures = {failure.index: failure for failure in outcome.failures}
        groups = f.create_group("points")
        for i, (pt, seed, result) in enumerate(zip(outcome.points, outcome.seeds, outcome.results)):
            group = groups.create_group(f"{i:06d}")
            group.attrs["seed"] = seed
            described = group.create_group("point")
            for name, value in dataclasses.asdict(pt).items():
                if value is not None:
                    described.attrs[name] = value
            if result is not None:
                group.attrs["status"] = "ok"
                write_result(group.create_group("chain"), result)
            else:
                group.attrs["status"] = "failed"
                failure = failures.get(i)
                if failure is not None:
                    group.attrs["error"] = failure.error
                    group.attrs["message"] = failure.message
                    group.attrs["traceback"] = failure.traceback
    return Path(path)


_POINT_FIELD_TYPES: dict[str, Callable[[Any], Any]] = {
    **dict.fromkeys(("p", "q", "dim", "sweeps", "thermalization", "measure_every", "tune_interval"), int),
    **dict.fromkeys(("g2", "g4", "scale", "target_acceptance"), float),
    **dict.fromkeys(("tune", "spectra"), bool),
}


def _plain(value: Any) -> Any:
    if isinstance(value, bytes):
        return value.decode()
    if isinstance(value, np.generic):
        return value.item()
    return value


def load_scan(path: str | os.PathLike[str]) -> ScanResult:
    """Read a scan written by :func:`save_scan`.

    Its points come back with their chains or their failures, in the order of
    the scan.

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Returns
    -------
    mvl.ScanResult
        The scan.

    Raises
    ------
    ValueError
        When the file holds no mvl scan.
    OSError
        When the file cannot be read.

    See Also
    --------
    mvl.save_scan : Write it.

    Examples
    --------
    >>> import mvl, pathlib, tempfile
    >>> s = mvl.scan(mvl.grid([(1, 0)], [3], [-2.0, -1.5]), sweeps=200,
    ...              thermalization=50, seed=1,
    ...              executor=mvl.InProcessExecutor(), progress=False)
    >>> folder = tempfile.TemporaryDirectory()
    >>> path = mvl.save_scan(s, pathlib.Path(folder.name) / "scan.h5")
    >>> loaded = mvl.load_scan(path)
    >>> len(loaded.completed())
    2
    >>> folder.cleanup()
    """
    with h5py.File(path, "r") as f:
        if f.attrs.get("format") != FORMAT:
            raise ValueError(f"{path} holds no mvl scan (format attribute missing)")
        if int(f.attrs["format_version"]) > FORMAT_VERSION:
            raise ValueError(f"{path} has format version {f.attrs['format_version']}; "
                             f"this mvl reads up to {FORMAT_VERSION}")  # fmt: skip
        settings = {name: _plain(value) for name, value in f["settings"].attrs.items()}
        points: list[ScanPoint] = []
        seeds: list[int] = []
        results: list[ChainResult | None] = []
        failures: list[PointFailure] = []
        for i in range(int(f.attrs["points"])):
            group = f["points"][f"{i:06d}"]
            stored = {name: _plain(value) for name, value in group["point"].attrs.items()}
            point = ScanPoint(**{name: _POINT_FIELD_TYPES[name](v) for name, v in stored.items()})
            seed = int(group.attrs["seed"])
            points.append(point)
            seeds.append(seed)
            if _plain(group.attrs["status"]) == "ok":
                results.append(read_result(group["chain"]))
            else:
                results.append(None)
                failures.append(PointFailure(i, point, seed, str(_plain(group.attrs.get("error", ""))),
                                             str(_plain(group.attrs.get("message", ""))),
                                             str(_plain(group.attrs.get("traceback", "")))))  # fmt: skip
        return ScanResult(points, seeds, int(_plain(f.attrs["root_seed"])), settings, results, failures,
                          float(f.attrs["elapsed"]))  # fmt: skip
