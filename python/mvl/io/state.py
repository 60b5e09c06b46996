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
STATE_VERSION = 1  #: the format version written; a state of another version is refused
_DIGEST = 32
_PREFIX = struct.Struct("<8sIQ")


class StateError(ValueError):
    """A saved state that cannot be used.

    Raised when a state or checkpoint is corrupted, truncated, of another
    format version, missing, or does not match the run that tries to continue
    from it; the message names what is wrong. A subclass of ValueError.

    See Also
    --------
    mvl.io.state.read_state : Reads and checks a state file.
    mvl.run_chain : Its ``resume`` raises it.

    Examples
    --------
    >>> import mvl
    >>> from mvl.io.state import unpack
    >>> try:
    ...     unpack(b"not a state")
    ... except mvl.StateError as error:
    ...     print(error)
    state is not an mvl state (it does not start with MVLSTATE)
    """


def pack(fields: Mapping[str, Any]) -> bytes:
    """Serialise scalars (JSON types) and NumPy arrays to the state format.

    The bytes of a state file (see :mod:`mvl.io.state` for the layout), every
    number little-endian whatever the machine, ending in a SHA-256 checksum.

    Parameters
    ----------
    fields : mapping of str to object
        Scalars that JSON can hold (NaN and infinities included) and NumPy
        arrays, by name.

    Returns
    -------
    bytes
        The state.

    Raises
    ------
    TypeError
        When a scalar is not of a JSON type.

    See Also
    --------
    mvl.io.state.unpack : The inverse.
    mvl.io.state.write_state : Pack and write atomically.

    Examples
    --------
    >>> import numpy as np
    >>> from mvl.io.state import pack, unpack
    >>> data = pack({"sweeps": 10, "series": np.arange(3.0)})
    >>> data[:8], unpack(data)["series"].tolist()
    (b'MVLSTATE', [0.0, 1.0, 2.0])
    """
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
    """The fields of a state made by :func:`pack`.

    Arrays come back in the machine's byte order, with their dtype and shape.

    Parameters
    ----------
    data : bytes
        The state.
    source : str, default "state"
        What to call it in an error message.

    Returns
    -------
    dict of str to object
        The scalars and arrays by name.

    Raises
    ------
    mvl.StateError
        When the data is not a state, is corrupted or truncated (checksum
        mismatch), or of another format version.

    See Also
    --------
    mvl.io.state.pack : The inverse.

    Examples
    --------
    >>> from mvl.io.state import pack, unpack
    >>> unpack(pack({"seed": 7}))
    {'seed': 7}
    """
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
    """Fail at once, before any work, if a file cannot be created at ``path``.

    A run checks its output and checkpoint paths with it before its first
    sweep, by creating and removing a probe file beside the target.

    Parameters
    ----------
    path : str or os.PathLike
        The file to be written.
    what : str
        What the file is, for the message ("checkpoint", "chain file").

    Raises
    ------
    ValueError
        When the folder does not exist or is not writable, or ``path`` is a
        folder.

    See Also
    --------
    mvl.io.state.atomic_write : How the file is written later.

    Examples
    --------
    >>> from mvl.io.state import check_writable
    >>> check_writable("/nonexistent-folder/run.ckpt", "checkpoint")
    Traceback (most recent call last):
        ...
    ValueError: cannot write the checkpoint '/nonexistent-folder/run.ckpt': No such file or directory
    """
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
    """A temporary path beside ``path`` to write, renamed to ``path`` on success.

    On success the temporary file is fsynced and renamed to ``path`` and the
    folder is fsynced; on failure it is removed. A kill at any moment leaves
    either the previous file or the new one, never a mixture.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write.

    Yields
    ------
    pathlib.Path
        The temporary path (hidden, in the same folder) to write to.

    See Also
    --------
    mvl.io.state.write_state : A state file written this way.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> from mvl.io.state import atomic_write
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     target = pathlib.Path(folder) / "numbers.txt"
    ...     with atomic_write(target) as partial:
    ...         _ = partial.write_text("1 2 3")
    ...     print(target.read_text())
    1 2 3
    """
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
    """Write a state file atomically.

    The fields are packed by :func:`pack` and written through
    :func:`atomic_write`.

    Parameters
    ----------
    path : str or os.PathLike
        The file.
    fields : mapping of str to object
        Scalars of JSON types and NumPy arrays, by name.

    Raises
    ------
    OSError
        When the file cannot be written.

    See Also
    --------
    mvl.io.state.read_state : Read it back.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> from mvl.io.state import read_state, write_state
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     write_state(pathlib.Path(folder) / "run.ckpt", {"swept": 40})
    ...     read_state(pathlib.Path(folder) / "run.ckpt")
    {'swept': 40}
    """
    data = pack(fields)
    with atomic_write(path) as partial:
        with open(partial, "xb") as f:
            _write_all(f, data)


def _write_all(f: IO[bytes], data: bytes) -> None:
    f.write(data)
    f.flush()


def read_state(path: str | os.PathLike[str]) -> dict[str, Any]:
    """Read a state file, checked.

    A missing, corrupted, truncated or foreign file is refused, naming what
    is wrong.

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Returns
    -------
    dict of str to object
        The fields, as :func:`unpack` gives them.

    Raises
    ------
    mvl.StateError
        When there is no file at ``path`` or it is not a usable state.

    See Also
    --------
    mvl.io.state.write_state : Write one.

    Examples
    --------
    >>> from mvl.io.state import read_state
    >>> read_state("/nonexistent-folder/run.ckpt")
    Traceback (most recent call last):
        ...
    mvl.io.state.StateError: no checkpoint at '/nonexistent-folder/run.ckpt'
    """
    try:
        data = Path(path).read_bytes()
    except FileNotFoundError:
        raise StateError(f"no checkpoint at {str(path)!r}") from None
    return unpack(data, source=f"checkpoint {str(path)!r}")


def operator_state(dirac: _mvl.DiracOperator) -> npt.NDArray[np.complex128]:
    """The random matrices of an operator, shape (n, N, N).

    With the sampler's state, all that a checkpoint needs of a chain's
    configuration.

    Parameters
    ----------
    dirac : _mvl.DiracOperator
        The operator.

    Returns
    -------
    numpy.ndarray
        Its n random N x N matrices (complex).

    See Also
    --------
    mvl.io.state.restore_operator : The inverse.

    Examples
    --------
    >>> import _mvl
    >>> from mvl.io.state import operator_state
    >>> operator_state(_mvl.DiracOperator(1, 0, 3)).shape
    (1, 3, 3)
    """
    return _engine.get_matrices(dirac)


def restore_operator(dirac: _mvl.DiracOperator, matrices: npt.NDArray[np.complex128]) -> None:
    """Set the random matrices of an operator, as :func:`operator_state` gave them.

    The operator's traces and products are then those of the saved one.

    Parameters
    ----------
    dirac : _mvl.DiracOperator
        The operator to set, of the same type and size.
    matrices : numpy.ndarray
        Its random matrices, shape (n, N, N).

    Raises
    ------
    ValueError
        When the shape does not fit the operator.

    See Also
    --------
    mvl.io.state.operator_state : The inverse.

    Examples
    --------
    >>> import _mvl
    >>> from mvl.io.state import operator_state, restore_operator
    >>> source = _mvl.DiracOperator(1, 0, 3)
    >>> target = _mvl.DiracOperator(1, 0, 3)
    >>> restore_operator(target, 2 * operator_state(source))
    >>> bool((operator_state(target) == 2 * operator_state(source)).all())
    True
    """
    _engine.set_matrices(dirac, matrices)


def sampler_state(sampler: Any) -> dict[str, Any]:
    """The exact state of a Metropolis or Hybrid Monte Carlo sampler.

    Its kind, couplings, scale (step size), calls per sweep (trajectory) and
    the state of its ranlxd1 generator; for HMC also the steps per
    trajectory and the jitter; with fermions the flavours, and for HMC with
    fermions the interval and scale of its zero-crossing sweeps.

    Parameters
    ----------
    sampler : _mvl.Metropolis or mvl._engine.HybridMonteCarlo
        The sampler (also a FermionMetropolis or FermionHybridMonteCarlo).

    Returns
    -------
    dict of str to object
        The fields, for a state file.

    See Also
    --------
    mvl.io.state.restore_sampler : The inverse.

    Examples
    --------
    >>> import _mvl
    >>> from mvl.io.state import sampler_state
    >>> state = sampler_state(_mvl.Metropolis(-2.0, 1.0, 0.2, 1, 7))
    >>> state["kind"], state["g2"], state["scale"]
    ('metropolis', -2.0, 0.2)
    """
    g2, g4, scale, num_steps = _engine.get_settings(sampler)
    if isinstance(sampler, _engine.FermionHybridMonteCarlo):
        kind = "fermion_hmc"
    elif isinstance(sampler, _engine.PseudofermionHybridMonteCarlo):
        kind = "pseudofermion_hmc"
    elif isinstance(sampler, _engine.HybridMonteCarlo):
        kind = "hmc"
    elif isinstance(sampler, _engine.FermionMetropolis):
        kind = "fermion_metropolis"
    else:
        kind = "metropolis"
    state: dict[str, Any] = {
        "kind": kind,
        "g2": g2, "g4": g4, "scale": scale, "num_steps": num_steps,
        "generator": np.array(_engine.get_generator_state(sampler), dtype=np.uint64),
    }  # fmt: skip
    if kind in ("hmc", "fermion_hmc", "pseudofermion_hmc"):
        state.update(trajectory_steps=sampler.steps_per_trajectory, jitter=sampler.jitter)
    if kind in ("fermion_metropolis", "fermion_hmc", "pseudofermion_hmc"):
        state["flavours"] = sampler.flavours
    if kind == "pseudofermion_hmc":
        state.update(force_tolerance=sampler.force_tolerance, action_tolerance=sampler.action_tolerance)
    if kind == "fermion_hmc":
        state.update(crossing_interval=sampler.crossing_interval, crossing_scale=sampler.crossing_scale)
    return state


def restore_sampler(fields: Mapping[str, Any]) -> Any:
    """A sampler that continues exactly where the one saved as ``fields`` stood.

    Its next proposals are those the saved sampler would have made.

    Parameters
    ----------
    fields : mapping of str to object
        What :func:`sampler_state` gave.

    Returns
    -------
    _mvl.Metropolis or mvl._engine.HybridMonteCarlo
        The sampler.

    See Also
    --------
    mvl.io.state.sampler_state : The inverse.

    Examples
    --------
    >>> import _mvl
    >>> from mvl.io.state import restore_sampler, sampler_state
    >>> saved = sampler_state(_mvl.Metropolis(-2.0, 1.0, 0.2, 1, 7))
    >>> again = sampler_state(restore_sampler(saved))
    >>> again["generator"].tolist() == saved["generator"].tolist()
    True
    """
    if fields.get("kind", "metropolis") == "hmc":
        sampler: Any = _engine.HybridMonteCarlo(fields["g2"], fields["g4"], fields["scale"], fields["trajectory_steps"],
                                                fields["num_steps"], 0, fields["jitter"])  # fmt: skip
    elif fields.get("kind") == "fermion_hmc":
        sampler = _engine.FermionHybridMonteCarlo(
            fields["g2"], fields["g4"], fields["scale"], fields["trajectory_steps"], fields["num_steps"], 0,
            fields["jitter"], int(fields["flavours"]), int(fields["crossing_interval"]), fields["crossing_scale"])  # fmt: skip
    elif fields.get("kind") == "pseudofermion_hmc":
        sampler = _engine.PseudofermionHybridMonteCarlo(
            fields["g2"], fields["g4"], fields["scale"], fields["trajectory_steps"], fields["num_steps"], 0,
            fields["jitter"], int(fields["flavours"]), fields["force_tolerance"], fields["action_tolerance"])  # fmt: skip
    elif fields.get("kind") == "fermion_metropolis":
        sampler = _engine.FermionMetropolis(fields["g2"], fields["g4"], fields["scale"], fields["num_steps"], 0,
                                            int(fields["flavours"]))  # fmt: skip
    else:
        sampler = _mvl.Metropolis(fields["g2"], fields["g4"], fields["scale"], fields["num_steps"], 0)
    _engine.set_generator_state(sampler, [int(word) for word in fields["generator"]])
    return sampler
