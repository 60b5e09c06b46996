"""Exact sampler state and checkpoint files.

A checkpoint holds everything that decides how a run continues: the random
matrices of each operator, each sampler's couplings, proposal scale, sweeps
per call and the state of its ranlxd1 generator, together with whatever
bookkeeping the run adds (series so far, tuning, parameters, versions).
Restored, a run continues bit for bit as it would have without the stop.

File layout, every number little-endian whatever the machine:

* 8 bytes magic ``MVLSTATE``;
* uint32 format version (:data:`STATE_VERSION`);
* uint64 length L of the header, then L bytes of UTF-8 JSON: the scalar
  fields, and for each array its dtype, shape and byte range in the body;
* the body: the arrays' raw bytes, in C order, little-endian;
* 32 bytes SHA-256 of everything before them.

Files are written atomically (temporary file, fsync, rename, fsync of the
folder), so a kill at any moment leaves either the previous checkpoint or
the new one, never a mixture. A state of another format version, a
corrupted or truncated one, is refused with :class:`StateError`.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import secrets
import struct
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import IO, Any

import numpy as np
import numpy.typing as npt

import _mvl

from .. import _engine

__all__ = [
    "STATE_VERSION",
    "StateError",
    "atomic_write",
    "check_writable",
    "pack",
    "read_state",
    "restore_operator",
    "restore_sampler",
    "sampler_state",
    "operator_state",
    "unpack",
    "write_state",
]

MAGIC = b"MVLSTATE"
# 2: runs record the condensate of the H-type matrices (their trace modes) with every measurement.
STATE_VERSION = 2  #: the format version written; a state of another version is refused
_DIGEST = 32
_PREFIX = struct.Struct("<8sIQ")


class StateError(ValueError):
    """A saved state that cannot be used: corrupted, truncated, of another
    format version, or not matching the run that tries to continue from it."""


def pack(fields: Mapping[str, Any]) -> bytes:
    """Serialise scalars (JSON types) and NumPy arrays to the state format."""
    header: dict[str, Any] = {"scalars": {}, "arrays": {}}
    body = bytearray()
    for name, value in fields.items():
        if isinstance(value, np.ndarray):
            array = np.ascontiguousarray(value)
            little = array.astype(array.dtype.newbyteorder("<"), copy=False)
            header["arrays"][name] = {
                "dtype": little.dtype.str, "shape": list(little.shape), "offset": len(body), "size": little.nbytes,
            }  # fmt: skip
            body += little.tobytes()
        else:
            header["scalars"][name] = value
    encoded = json.dumps(header, sort_keys=True, allow_nan=True).encode()
    data = _PREFIX.pack(MAGIC, STATE_VERSION, len(encoded)) + encoded + bytes(body)
    return data + hashlib.sha256(data).digest()


def unpack(data: bytes, source: str = "state") -> dict[str, Any]:
    """The fields of a state made by :func:`pack`; :class:`StateError` if unusable."""
    if data[:8] != MAGIC:
        raise StateError(f"{source} is not an mvl state (it does not start with {MAGIC.decode()})")
    if len(data) < _PREFIX.size + _DIGEST:
        raise StateError(f"{source} is corrupted or truncated (too short)")
    _, version, length = _PREFIX.unpack_from(data)
    if version != STATE_VERSION:
        raise StateError(f"{source} has state format version {version}; this mvl reads version {STATE_VERSION}")
    if hashlib.sha256(data[:-_DIGEST]).digest() != data[-_DIGEST:]:
        raise StateError(f"{source} is corrupted or truncated (checksum mismatch)")
    start = _PREFIX.size
    header = json.loads(data[start : start + length].decode())
    body = memoryview(data)[start + length : -_DIGEST]
    fields: dict[str, Any] = dict(header["scalars"])
    for name, info in header["arrays"].items():
        raw = body[info["offset"] : info["offset"] + info["size"]]
        array = np.frombuffer(raw, dtype=np.dtype(info["dtype"])).reshape(info["shape"])
        fields[name] = array.astype(array.dtype.newbyteorder("="))
    return fields


def check_writable(path: str | os.PathLike[str], what: str) -> None:
    """Fail at once, before any work, if a file cannot be created at ``path``."""
    target = Path(path)
    folder = target.parent if str(target.parent) else Path(".")
    probe = folder / f".{target.name}.{secrets.token_hex(4)}.probe"
    try:
        probe.touch(exist_ok=False)
        probe.unlink()
    except OSError as error:
        raise ValueError(f"cannot write the {what} {str(target)!r}: {error.strerror or error}") from None
    if target.is_dir():
        raise ValueError(f"cannot write the {what} {str(target)!r}: it is a folder")


@contextlib.contextmanager
def atomic_write(path: str | os.PathLike[str]) -> Iterator[Path]:
    """A temporary path beside ``path`` to write; on success it is fsynced and
    renamed to ``path`` and the folder is fsynced, on failure it is removed."""
    target = Path(path)
    partial = target.with_name(f".{target.name}.{secrets.token_hex(4)}.partial")
    try:
        yield partial
        _fsync_file(partial)
        os.replace(partial, target)
        _fsync_folder(target.parent)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            partial.unlink()
        raise


def _fsync_file(path: Path) -> None:
    with open(path, "rb+") as f:
        os.fsync(f.fileno())


def _fsync_folder(folder: Path) -> None:
    descriptor = os.open(folder if str(folder) else ".", os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def write_state(path: str | os.PathLike[str], fields: Mapping[str, Any]) -> None:
    """Write a state file atomically."""
    data = pack(fields)
    with atomic_write(path) as partial:
        with open(partial, "xb") as f:
            _write_all(f, data)


def _write_all(f: IO[bytes], data: bytes) -> None:
    f.write(data)
    f.flush()


def read_state(path: str | os.PathLike[str]) -> dict[str, Any]:
    """Read a state file; :class:`StateError` names what is wrong."""
    try:
        data = Path(path).read_bytes()
    except FileNotFoundError:
        raise StateError(f"no checkpoint at {str(path)!r}") from None
    return unpack(data, source=f"checkpoint {str(path)!r}")


def operator_state(dirac: _mvl.DiracOperator) -> npt.NDArray[np.complex128]:
    """The random matrices of an operator, (n, N, N)."""
    return _engine.get_matrices(dirac)


def restore_operator(dirac: _mvl.DiracOperator, matrices: npt.NDArray[np.complex128]) -> None:
    """Set the random matrices of an operator, (n, N, N), as :func:`operator_state` gave them."""
    _engine.set_matrices(dirac, matrices)


def sampler_state(sampler: Any) -> dict[str, Any]:
    """Kind, couplings, scale (step size), calls per sweep (trajectory) and
    generator state of a Metropolis or Hybrid Monte Carlo sampler."""
    g2, g4, scale, num_steps = _engine.get_settings(sampler)
    kind = "hmc" if isinstance(sampler, _engine.HybridMonteCarlo) else "metropolis"
    state: dict[str, Any] = {
        "kind": "fermion_metropolis" if isinstance(sampler, _engine.FermionMetropolis) else kind,
        "g2": g2, "g4": g4, "scale": scale, "num_steps": num_steps,
        "generator": np.array(_engine.get_generator_state(sampler), dtype=np.uint64),
    }  # fmt: skip
    if state["kind"] == "hmc":
        state.update(trajectory_steps=sampler.steps_per_trajectory, jitter=sampler.jitter)
    if state["kind"] == "fermion_metropolis":
        state["flavours"] = sampler.flavours
    return state


def restore_sampler(fields: Mapping[str, Any]) -> Any:
    """A sampler that continues exactly where the one saved as ``fields`` stood."""
    if fields.get("kind", "metropolis") == "hmc":
        sampler: Any = _engine.HybridMonteCarlo(fields["g2"], fields["g4"], fields["scale"], fields["trajectory_steps"],
                                                fields["num_steps"], 0, fields["jitter"])  # fmt: skip
    elif fields.get("kind") == "fermion_metropolis":
        sampler = _engine.FermionMetropolis(fields["g2"], fields["g4"], fields["scale"], fields["num_steps"], 0,
                                            int(fields["flavours"]))  # fmt: skip
    else:
        sampler = _mvl.Metropolis(fields["g2"], fields["g4"], fields["scale"], fields["num_steps"], 0)
    _engine.set_generator_state(sampler, [int(word) for word in fields["generator"]])
    return sampler
