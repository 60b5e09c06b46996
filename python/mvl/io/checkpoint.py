"""Checkpoints of runs: when to write them, and whether one fits the run that
asks to continue from it.

The files themselves are state files (:mod:`mvl.io.state`): written
atomically, versioned and checksummed. Each holds a ``kind``, the run's
parameters and the library and package versions; a resume is refused,
naming the difference, unless all of them match the run that asks.
"""

from __future__ import annotations

import dataclasses
import fcntl
import math
import os
import time
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import IO, Any

from ..results import ChainParameters
from .state import StateError, check_writable, read_state, write_state

__all__ = ["Checkpointer", "check_resume", "open_chain_checkpoint", "prepare_chain_checkpoint"]


class Checkpointer:
    """Writes a run's checkpoints to one path, at most every ``every`` seconds
    of wall time (and whenever asked to at the end); with no path, nothing."""

    def __init__(self, path: str | os.PathLike[str] | None, every: float) -> None:
        if not (math.isfinite(every) and every > 0.0):
            raise ValueError(f"checkpoint_every must be a positive number of seconds, got {every}")
        self.path = None if path is None else Path(path)
        self.every = every
        self.last = time.monotonic()
        self._lock: IO[str] | None = None

    def __enter__(self) -> Checkpointer:
        """Hold the checkpoint for this run: an exclusive lock on PATH.lock,
        which the system releases if the process dies, so that two runs
        never write one checkpoint (and its chain file) at once."""
        if self.path is not None:
            lock_path = self.path.with_name(self.path.name + ".lock")
            self._lock = open(lock_path, "a")
            try:
                fcntl.flock(self._lock.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                self._lock.close()
                self._lock = None
                raise ValueError(
                    f"checkpoint {str(self.path)!r} is in use by another run (which holds {str(lock_path)!r}); "
                    "wait for it to end or stop it"
                ) from None
        return self

    def __exit__(self, *exc: object) -> None:
        if self._lock is not None and self.path is not None:
            self.path.with_name(self.path.name + ".lock").unlink(missing_ok=True)
            self._lock.close()
            self._lock = None

    def due(self) -> bool:
        return self.path is not None and time.monotonic() - self.last >= self.every

    def save(self, fields: Callable[[], Mapping[str, Any]]) -> None:
        """Write the checkpoint that ``fields()`` describes (called only when one is kept)."""
        if self.path is not None:
            write_state(self.path, fields())
            self.last = time.monotonic()


def open_checkpoint(path: str | os.PathLike[str] | None, resume: bool, kind: str) -> dict[str, Any] | None:
    """The checkpoint a run continues from, or None for a fresh run."""
    if not resume:
        return None
    if path is None:
        raise ValueError("resume needs the checkpoint path of the run to continue")
    saved = read_state(path)
    if saved.get("kind") != kind:
        raise StateError(f"checkpoint {str(path)!r} holds a {saved.get('kind')!r} run, not a {kind!r} run")
    return saved


def check_resume(path: str | os.PathLike[str], saved: Mapping[str, Any], expected: Mapping[str, Any]) -> None:
    """Refuse a checkpoint whose recorded values differ from the run's."""
    differences = [
        f"{name} {saved.get(name)!r} in the checkpoint, {value!r} now"
        for name, value in expected.items()
        if saved.get(name) != value
    ]
    if differences:
        raise StateError(f"checkpoint {str(path)!r} belongs to another run: " + "; ".join(differences))


def prepare_checkpoint(
    path: str | os.PathLike[str] | None,
    every: float,
    saved: Mapping[str, Any] | None,
    expected: Mapping[str, Any],
) -> Checkpointer:
    """Check, before any work, that the run may write its checkpoint, and
    that a checkpoint it resumes from is its own."""
    keeper = Checkpointer(path, every)
    if path is None:
        return keeper
    check_writable(path, "checkpoint")
    if saved is None and Path(path).exists():
        raise ValueError(
            f"checkpoint {str(path)!r} exists: resume it (resume=True, --resume) or remove it to start afresh"
        )
    if saved is not None:
        check_resume(path, saved, expected)
    return keeper


def _flatten(record: Mapping[str, Any]) -> dict[str, Any]:
    """Parameters one by one, so that a mismatch names the parameter."""
    flat = {f"parameter {name}": value for name, value in record["parameters"].items()}
    flat.update({name: record[name] for name in ("library_version", "package_version")})
    return flat


def _parameter_defaults() -> dict[str, Any]:
    """The chain parameters that have defaults, with them."""
    return {f.name: f.default for f in dataclasses.fields(ChainParameters) if f.default is not dataclasses.MISSING}


def open_chain_checkpoint(path: str | os.PathLike[str] | None, resume: bool) -> dict[str, Any] | None:
    return open_checkpoint(path, resume, "mvl.chain")


def prepare_chain_checkpoint(
    path: str | os.PathLike[str] | None,
    every: float,
    record: Mapping[str, Any],
    output: str | os.PathLike[str] | None,
    saved: Mapping[str, Any] | None,
) -> Checkpointer:
    """The checkpointer of one chain; ``record`` holds its parameters and versions."""
    if output is not None:
        check_writable(output, "chain file")
    expected = _flatten(record)
    if saved is not None:
        expected["chain file"] = "streamed" if output is not None else "none"
        # A checkpoint from before a parameter existed ran with its default.
        parameters = {**_parameter_defaults(), **saved["parameters"]}
        saved = {**_flatten({**saved, "parameters": parameters}),
                 "chain file": "none" if saved["streamed"] is None else "streamed"}  # fmt: skip
    return prepare_checkpoint(path, every, saved, expected)
