"""The data of a scan: its points, and the chain or the failure of each.

Plain data: nothing here runs a chain or touches a file.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

from .chain import ChainResult

__all__ = ["PointFailure", "PointLike", "ScanPoint", "ScanResult"]

# Chain settings that a point may set for itself; the others come from scan().
_SETTINGS = ("sweeps", "thermalization", "measure_every", "scale", "tune", "target_acceptance", "tune_interval",
             "spectra")  # fmt: skip



@dataclass(frozen=True)
class ScanPoint:
    """One point of a scan: the model and, optionally, chain settings of its own.

    Settings left at None take the value given to :func:`scan` (larger
    matrices, for example, may need more sweeps than the rest of the scan).
    """

    p: int
    q: int
    dim: int
    g2: float
    g4: float
    sweeps: int | None = None
    thermalization: int | None = None
    measure_every: int | None = None
    scale: float | None = None
    tune: bool | None = None
    target_acceptance: float | None = None
    tune_interval: int | None = None
    spectra: bool | None = None

    def describe(self) -> str:
        """'type (p, q), N = dim, g2 = ..., g4 = ...'."""
        return f"type ({self.p}, {self.q}), N = {self.dim}, g2 = {self.g2:g}, g4 = {self.g4:g}"

    def settings(self, defaults: Mapping[str, Any]) -> dict[str, Any]:
        """The chain settings of this point: its own where set, else ``defaults``."""
        own = {name: getattr(self, name) for name in _SETTINGS if getattr(self, name) is not None}
        return {**defaults, **own}


PointLike = ScanPoint | Mapping[str, Any] | Sequence[Any]


@dataclass(frozen=True)
class PointFailure:
    """A point whose chain raised: where, with which seed, and what happened."""

    index: int
    point: ScanPoint
    seed: int
    error: str  # the exception's type name
    message: str
    traceback: str = ""

    def __str__(self) -> str:
        return f"point {self.index} ({self.point.describe()}, seed {self.seed}): {self.error}: {self.message}"


@dataclass(eq=False)
class ScanResult:
    """The outcome of a scan, in the order of its points.

    ``results[i]`` is the chain of ``points[i]``, or None when that point
    failed (its :class:`PointFailure` is in ``failures``). ``seeds[i]`` is the
    sampler seed of point i, derived from ``root_seed``.
    """

    points: list[ScanPoint]
    seeds: list[int]
    root_seed: int
    settings: dict[str, Any]
    results: list[ChainResult | None]
    failures: list[PointFailure] = field(default_factory=list)
    elapsed: float = 0.0

    @property
    def ok(self) -> bool:
        """True when every point gave a result."""
        return not self.failures and all(r is not None for r in self.results)

    def completed(self) -> list[ChainResult]:
        """The results of the points that did not fail, in input order."""
        return [r for r in self.results if r is not None]
