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

    Settings left at None take the value given to :func:`mvl.scan` (larger
    matrices, for example, may need more sweeps than the rest of the scan). The
    parameters are kept as attributes of the same name.

    Parameters
    ----------
    p, q : int
        The Clifford type (p, q).
    dim : int
        N, the size of the random matrices.
    g2, g4 : float
        The couplings of S = g2 Tr D^2 + g4 Tr D^4.
    sweeps, thermalization, measure_every : int or None, default None
        The run's length, as for :func:`mvl.run_chain`.
    scale : float or None, default None
        The proposal scale.
    tune : bool or None, default None
        Whether to tune the scale.
    target_acceptance : float or None, default None
        The acceptance the tuning aims at.
    tune_interval : int or None, default None
        Sweeps per tuning block.
    spectra : bool or None, default None
        Whether to record the spectra.

    See Also
    --------
    mvl.grid : Points for every combination of types, sizes and couplings.

    Examples
    --------
    >>> from mvl import ScanPoint
    >>> point = ScanPoint(1, 0, 12, -2.5, 1.0, sweeps=40_000)
    >>> point.settings({"sweeps": 10_000, "thermalization": 1000})
    {'sweeps': 40000, 'thermalization': 1000}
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
        """Say where the point is: 'type (p, q), N = dim, g2 = ..., g4 = ...'.

        Returns
        -------
        str
            The type, size and couplings, as warnings and failures name the point.
        """
        return f"type ({self.p}, {self.q}), N = {self.dim}, g2 = {self.g2:g}, g4 = {self.g4:g}"

    def settings(self, defaults: Mapping[str, Any]) -> dict[str, Any]:
        """The chain settings of this point: its own where set, else ``defaults``.

        Parameters
        ----------
        defaults : Mapping
            The settings of the scan, by name.

        Returns
        -------
        dict
            ``defaults`` with the point's own settings (those not None) put in.
        """
        own = {name: getattr(self, name) for name in _SETTINGS if getattr(self, name) is not None}
        return {**defaults, **own}


PointLike = ScanPoint | Mapping[str, Any] | Sequence[Any]


@dataclass(frozen=True)
class PointFailure:
    """A point whose chain raised: where, with which seed, and what happened.

    Recorded by :func:`mvl.scan` in ``ScanResult.failures`` (the other points'
    results are kept); ``str()`` of a failure names the point, its seed and
    the error. The parameters are kept as attributes of the same name.

    Parameters
    ----------
    index : int
        The index of the point in the scan.
    point : ScanPoint
        The point.
    seed : int
        The sampler seed the point was run with.
    error : str
        The exception's type name.
    message : str
        The exception's message.
    traceback : str, default ""
        The formatted traceback, from the worker that ran the point.

    See Also
    --------
    mvl.PointFailedWarning : The warning a failed point raises.
    """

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

    What :func:`mvl.scan` returns and :func:`mvl.load_scan` reads; the
    parameters are kept as attributes of the same name.

    Parameters
    ----------
    points : list of ScanPoint
        The points, in the order given.
    seeds : list of int
        ``seeds[i]`` is the sampler seed of point i, derived from ``root_seed``
        (:func:`mvl.derive_seeds`).
    root_seed : int
        The root seed of the scan.
    settings : dict
        The chain settings of the scan (points may set their own).
    results : list of ChainResult or None
        ``results[i]`` is the chain of ``points[i]``, or None when that point
        failed.
    failures : list of PointFailure, default []
        The points that failed, by index.
    elapsed : float, default 0.0
        The wall time of the scan in seconds.

    See Also
    --------
    mvl.scan : The run that makes it.
    mvl.reweight : Curves over g2 from the chains of a scan.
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
        """The results of the points that did not fail, in input order.

        Returns
        -------
        list of ChainResult
            The chains of the points that did not fail.
        """
        return [r for r in self.results if r is not None]
