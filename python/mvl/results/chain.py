"""The data of one chain: its parameters, its measured series and the names
of its observables.

Plain data: nothing here runs a chain or touches a file.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field, fields
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

import _mvl

from .. import analysis, fermions
from ..analysis import Estimate
from .display import estimate_cells, html_table

__all__ = ["CONDENSATE_NAMES", "DERIVED", "OBSERVABLES", "ChainParameters", "ChainResult", "SpectraOnDisk", "same_value"]

#: Names of the measured series and how they are printed.
OBSERVABLES: dict[str, str] = {
    "acceptance": "acceptance",
    "action": "S",
    "trace_d2": "Tr D^2",
    "trace_d4": "Tr D^4",
    "condensate": "m = |c|",
}
#: Derived quantities with a jackknife error, and how they are printed.
DERIVED: dict[str, str] = {
    "susceptibility": "chi = var(Tr D^2)/N^2",
    "condensate_susceptibility": "chi_m = N^2 var(m)",
    "binder_cumulant": "U = 1 - n <m^4> / ((n + 2) <m^2>^2)",
}
#: The quantities of the condensate, which types without H-type matrices lack.
CONDENSATE_NAMES = ("condensate", "condensate_susceptibility", "binder_cumulant")


# A protocol is not constructed: no parameters to document.
class SpectraOnDisk(Protocol):  # numpydoc ignore=PR01
    """Spectra kept in a chain file and read on demand, one row per measurement.

    What a result needs of them: a shape, a length, rows by index or slice, and
    conversion to an array. :class:`mvl.io.stream.StoredSpectra` is one.

    See Also
    --------
    ChainResult : Whose ``spectra`` may be one.
    """

    shape: tuple[int, int]

    @property
    def size(self) -> int: ...

    def __len__(self) -> int: ...

    def __getitem__(self, key: Any) -> npt.NDArray[np.float64]: ...

    def __array__(self, dtype: Any = None, copy: Any = None) -> npt.NDArray[Any]: ...


@dataclass(frozen=True)
class ChainParameters:
    """Everything that determines a chain (together with the library version).

    The parameters of :func:`mvl.run_chain` as the run resolved them; they are
    kept as attributes of the same name, and written to every chain file.

    Parameters
    ----------
    p, q : int
        The Clifford type (p, q).
    dim : int
        N, the size of the random matrices.
    g2, g4 : float
        The couplings of S = g2 Tr D^2 + g4 Tr D^4.
    sweeps : int
        Sweeps after thermalisation, measured every ``measure_every`` sweeps.
    thermalization : int
        Sweeps before the first measurement.
    measure_every : int
        Sweeps between measurements.
    scale : float
        The proposal scale given by the caller: the scale used throughout when
        ``tune`` is off, the starting point of the tuning when it is on.
    tune : bool
        The choice the run made (a default resolved by sampler).
    target_acceptance : float
        The acceptance the tuning aims at.
    tune_interval : int
        Sweeps per tuning block.
    seed : int
        The sampler's seed.
    spectra : bool
        Whether the eigenvalues of D were recorded.
    sampler : str, default "metropolis"
        "metropolis" or "hmc".
    trajectory_steps : int, default 10
        Leapfrog steps per HMC trajectory.
    eigenvalue_sweeps : int, default 0
        Sweeps of eigenvalue moves after every sweep (types (1, 0), (0, 1)).
    start : str, default "identity"
        "identity" (every random matrix 1) or "random" (Gaussian matrices drawn
        from the seed).
    collective_moves : int, default 0
        Rounds of collective moves after every sweep.
    fermions : int, default 0
        The flavours k of the weight ``exp(-S) |det' D|^k`` (0: exp(-S) alone).
    fermion_method : str, default "dense"
        How HMC with fermions gives the force of the determinant: "dense"
        (D^{-1} by LU) or "pseudofermion" (even k; conjugate gradients).

    See Also
    --------
    ChainResult : The chain these parameters made.
    """

    p: int
    q: int
    dim: int
    g2: float
    g4: float
    sweeps: int
    thermalization: int
    measure_every: int
    scale: float
    tune: bool
    target_acceptance: float
    tune_interval: int
    seed: int
    spectra: bool
    sampler: str = "metropolis"
    trajectory_steps: int = 10
    eigenvalue_sweeps: int = 0
    start: str = "identity"
    collective_moves: int = 0
    fermions: int = 0
    fermion_method: str = "dense"

    @property
    def measurements(self) -> int:
        """Number of measurements planned: ``sweeps // measure_every``."""
        return self.sweeps // self.measure_every


def _empty(dtype: Any = np.float64) -> npt.NDArray[Any]:
    return np.zeros(0, dtype=dtype)


@dataclass(eq=False)
class ChainResult:
    """The measured series of one chain with the parameters that made it.

    What :func:`mvl.run_chain` returns and :func:`mvl.load` reads; the
    parameters are kept as attributes of the same name. The series have one
    entry per measurement, taken after every ``measure_every`` sweeps once
    thermalisation is over.

    Parameters
    ----------
    parameters : ChainParameters
        Everything that determined the chain.
    sweep : numpy.ndarray of int64
        Production sweeps done when each measurement was taken.
    acceptance : numpy.ndarray
        Acceptance rate of the sweeps since the previous measurement.
    action : numpy.ndarray
        S = g_2 Tr D^2 + g_4 Tr D^4.
    trace_d2, trace_d4 : numpy.ndarray
        Tr D^2 and Tr D^4.
    trace_modes : numpy.ndarray or None, default None
        The condensate c_k = Tr M_k / N of the H-type matrices, one row of n_H
        components per measurement (None for a chain recorded before the
        condensate was measured); its length :math:`m = |c|` is the series
        ``condensate``.
    fermion_sign : numpy.ndarray or None, default None
        The sign of det' D to the power k at every measurement, for the types and odd k where it
        changes (:mod:`mvl.fermions`); None otherwise.
    sectors : numpy.ndarray of int64 or None, default None
        With fermions on the types whose zeros of det' D separate sectors
        (``mvl._engine.has_fermion_sectors``), the sector at every
        measurement (:class:`mvl.fermions.SectorCount`): the number of
        negative eigenvalues of M for (1, 0), of D outside its kernel
        otherwise. None for other chains, and for chains recorded before
        it was kept.
    spectra : numpy.ndarray or SpectraOnDisk or None, default None
        The eigenvalues of D, one ascending row per measurement (read from the
        chain file on demand for a streamed run), or None when they were not
        recorded.
    scale_used : float, default NaN
        The proposal scale of the measured part of the chain (the tuned value
        when tuning was on).
    tuning_scale, tuning_acceptance : numpy.ndarray
        For each thermalisation block of a tuned run, the scale and the
        acceptance; empty otherwise.
    tuning_seed : numpy.ndarray of int64
        The sampler seed of each tuning block; empty otherwise.
    thermalization_acceptance : float, default NaN
        The acceptance rate of the whole thermalisation.
    interrupted : bool, default False
        True when the run was stopped before all measurements were taken.
    elapsed : float, default 0.0
        The wall time in seconds.
    library_version : str
        The version of ``_mvl`` that ran the chain.
    package_version : str, default ""
        The version of ``mvl`` that ran the chain.
    warnings : tuple of str, default ()
        What the run found wrong with itself, one message each (a frozen
        chain, :mod:`mvl.results.diagnostics`); empty when nothing.

    See Also
    --------
    mvl.run_chain : The run that makes it.
    mvl.save : Write it to HDF5.

    Notes
    -----
    Two results compare equal when every field is equal, arrays by kind and
    elements and NaN equal to NaN; spectra kept in a file compare by their
    values. In a notebook a result shows as a table of its estimates.
    """

    parameters: ChainParameters
    sweep: npt.NDArray[np.int64] = field(default_factory=lambda: _empty(np.int64))
    acceptance: npt.NDArray[np.float64] = field(default_factory=_empty)
    action: npt.NDArray[np.float64] = field(default_factory=_empty)
    trace_d2: npt.NDArray[np.float64] = field(default_factory=_empty)
    trace_d4: npt.NDArray[np.float64] = field(default_factory=_empty)
    trace_modes: npt.NDArray[np.float64] | None = None
    fermion_sign: npt.NDArray[np.float64] | None = None
    sectors: npt.NDArray[np.int64] | None = None
    spectra: npt.NDArray[np.float64] | SpectraOnDisk | None = None
    scale_used: float = math.nan
    tuning_scale: npt.NDArray[np.float64] = field(default_factory=_empty)
    tuning_acceptance: npt.NDArray[np.float64] = field(default_factory=_empty)
    tuning_seed: npt.NDArray[np.int64] = field(default_factory=lambda: _empty(np.int64))
    thermalization_acceptance: float = math.nan
    interrupted: bool = False
    elapsed: float = 0.0
    library_version: str = _mvl.__version__
    package_version: str = ""
    warnings: tuple[str, ...] = ()

    @property
    def measurements(self) -> int:
        """Number of measurements taken."""
        return int(self.sweep.size)

    @property
    def complete(self) -> bool:
        """True when every planned measurement was taken."""
        return not self.interrupted and self.measurements == self.parameters.measurements

    @property
    def has_condensate(self) -> bool:
        """True when the type has H-type matrices and the chain recorded their trace modes."""
        return self.trace_modes is not None and self.trace_modes.shape[1] > 0

    @property
    def condensate(self) -> npt.NDArray[np.float64]:
        """The length :math:`m = |c|` of the condensate ``trace_modes`` at every measurement.

        Raises
        ------
        ValueError
            When the type has no H-type matrices (no condensate) or the chain
            did not record it.
        """
        if self.trace_modes is None:
            raise ValueError("this chain was recorded before the condensate was measured: it has no trace modes")
        if self.trace_modes.shape[1] == 0:
            par = self.parameters
            raise ValueError(f"type ({par.p}, {par.q}) has no H-type matrices, hence no condensate")
        length: npt.NDArray[np.float64] = np.sqrt(np.sum(self.trace_modes**2, axis=1))
        return length

    def series(self, name: str) -> npt.NDArray[np.float64]:
        """The series of one observable.

        Parameters
        ----------
        name : str
            A key of :data:`mvl.OBSERVABLES`: "acceptance", "action", "trace_d2",
            "trace_d4" or "condensate".

        Returns
        -------
        numpy.ndarray
            One value per measurement (the array of the result, not a copy).

        Raises
        ------
        KeyError
            An unknown name; the message lists the known ones.

        See Also
        --------
        ChainResult.estimate : Mean and error of a series.
        """
        if name not in OBSERVABLES:
            raise KeyError(f"unknown observable {name!r}; choose from {', '.join(OBSERVABLES)}")
        values: npt.NDArray[np.float64] = getattr(self, name)
        return values

    def names(self) -> dict[str, str]:
        """The observables and derived quantities this chain can estimate.

        Returns
        -------
        dict of str to str
            Each name with its label: every key of :data:`mvl.OBSERVABLES` and
            :data:`mvl.results.DERIVED`, without those of the condensate for a
            type without H-type matrices or a chain that did not record it.
        """
        every = {**OBSERVABLES, **DERIVED}
        return {k: v for k, v in every.items() if self.has_condensate or k not in CONDENSATE_NAMES}

    def estimate(self, name: str) -> Estimate:
        """Mean and error of an observable or derived quantity.

        Observables (keys of :data:`mvl.OBSERVABLES`) are analysed with the Gamma
        method, their tau_int in units of measurements; the susceptibility of
        Tr D^2, var(Tr D^2) / N^2, gets a binned jackknife error, and so do
        those of the condensate: its susceptibility N^2 (<m^2> - <m>^2) and
        its Binder cumulant U = 1 - n <m^4> / ((n + 2) <m^2>^2) over the
        n = n_H components (0 for a Gaussian vector, 2 / (n + 2) for a fixed
        length; :func:`mvl.analysis.binder_ratio`).

        Parameters
        ----------
        name : str
            A key of :data:`mvl.OBSERVABLES` or :data:`mvl.results.DERIVED`:
            "susceptibility", "condensate_susceptibility" or "binder_cumulant".

        Returns
        -------
        Estimate
            Mean, error and (for observables) tau_int.

        Raises
        ------
        KeyError
            An unknown name.
        ValueError
            A quantity of the condensate, for a type without H-type matrices
            or a chain recorded before the condensate was measured.

        Warns
        -----
        mvl.ShortChainWarning
            The chain is too short for a trustworthy error.
        mvl.ConstantSeriesWarning
            The series never changed (error NaN).

        See Also
        --------
        mvl.gamma_method : The error of an observable.
        mvl.susceptibility : The error of the susceptibility.

        Examples
        --------
        >>> import mvl
        >>> r = mvl.run_chain(1, 0, 4, -2.0, 1.0, thermalization=100, sweeps=1000,
        ...                   measure_every=5, seed=3, progress=False)
        >>> est = r.estimate("susceptibility")
        >>> est.samples, bool(est.error > 0)
        (200, True)
        """
        if name == "susceptibility":
            return analysis.susceptibility(self.trace_d2, float(self.parameters.dim) ** 2)
        if name == "condensate_susceptibility":
            return analysis.susceptibility(self.condensate, float(self.parameters.dim) ** -2)
        if name == "binder_cumulant":
            m = self.condensate  # which says why, when there is none
            assert self.trace_modes is not None
            return analysis.binder_cumulant(m, self.trace_modes.shape[1])
        return analysis.gamma_method(self.series(name), name=OBSERVABLES[name])

    def signed_estimate(self, name: str) -> Estimate:
        """<O sgn> / <sgn> of an observable, with a binned jackknife error.

        The average under exp(-S) (det' D)^k of a chain that sampled
        ``|det' D|^k`` and recorded the sign.

        Parameters
        ----------
        name : str
            A key of :data:`mvl.OBSERVABLES`.

        Returns
        -------
        Estimate
            The signed average; NaN when <sgn> = 0.

        Raises
        ------
        ValueError
            When the chain recorded no sign (k even, or a type whose sign of
            det' D is fixed: there :meth:`mvl.ChainResult.estimate` is already the average).
        """
        if self.fermion_sign is None:
            par = self.parameters
            raise ValueError(f"type ({par.p}, {par.q}) with {par.fermions} flavours records no sign of det' D: "
                             "estimate() is already the average of the fermionic weight")  # fmt: skip
        return fermions.signed_estimate(self.series(name), self.fermion_sign[: self.measurements])

    def _repr_html_(self) -> str:
        """A table of the estimates with errors and tau_int, for notebooks."""
        par = self.parameters
        rows = []
        for name, label in self.names().items():
            cells = estimate_cells(self.estimate(name)) if self.measurements >= 2 else ("", "")
            rows.append((label, *cells))
        caption = (f"type ({par.p}, {par.q}), N = {par.dim}, g2 = {par.g2:g}, g4 = {par.g4:g}, {par.sampler}: "
                   f"{self.measurements} of {par.measurements} measurements")
        return html_table(("observable", "estimate", "tau_int"), rows, caption=caption, notes=self.warnings)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, ChainResult):
            return NotImplemented
        for f in fields(self):
            a, b = getattr(self, f.name), getattr(other, f.name)
            if f.name == "spectra":  # spectra kept in a file compare by their values
                a, b = (None if x is None else np.asarray(x) for x in (a, b))
            if not same_value(a, b):
                return False
        return True


def same_value(a: Any, b: Any) -> bool:
    """Equality of two recorded values: arrays by kind and elements, NaN equal
    to NaN (in float arrays and float scalars alike), anything else by ==."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        if a is None or b is None or a.dtype.kind != b.dtype.kind:
            return False
        return bool(np.array_equal(a, b, equal_nan=a.dtype.kind == "f"))
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    return bool(a == b)
