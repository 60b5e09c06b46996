"""The data of a tempering run: its parameters, one chain per rung and the
books of the exchange.

Plain data: nothing here runs replicas or touches a file.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _mvl

from .chain import ChainParameters, ChainResult
from .display import estimate_cells, html_table

__all__ = ["RECORD_NAMES", "TemperingParameters", "TemperingResult"]

# What the ladder adds to the chain every replica runs.
_LADDER_FIELDS = ("g2", "g4", "swap_every", "tune_ladder", "flavours")
# The parameters one by one, in the order of files and checkpoints.
RECORD_NAMES = ("p", "q", "dim", "g2", "g4", "sweeps", "thermalization", "measure_every", "swap_every", "scale",
                 "tune", "target_acceptance", "tune_interval", "tune_ladder", "seed", "spectra", "start", "sampler",
                 "trajectory_steps", "eigenvalue_sweeps", "fermions", "flavours")  # fmt: skip
# Left out of the record while 0 (empty), as records from before they existed hold them: not at all.
_RECORDED_WHEN_SET = ("fermions", "flavours")


@dataclass(frozen=True)
class TemperingParameters:
    """Everything that determines a tempering run (with the library version).

    The chain every replica runs, and the ladder. The fields of ``chain`` read
    as attributes of their own (``par.sweeps``); the parameters are kept as
    attributes of the same name.

    Parameters
    ----------
    chain : ChainParameters
        What all rungs share (type, size, lengths, proposal scale and its
        tuning, sampler, spectra, start); its couplings are those of the first
        rung and its seed is the run's root seed.
    g2, g4 : tuple of float
        The ladder as given, one coupling per rung. With ``tune_ladder`` the
        interior rungs move during thermalisation and the result's ``ladder``
        holds where they were frozen.
    swap_every : int
        Sweeps between rounds of exchanges.
    tune_ladder : bool
        Whether the interior rungs move during thermalisation.
    flavours : tuple of int, default ()
        A ladder in the number of flavours, one k per rung; empty when every
        rung has the ``fermions`` of ``chain`` (which, for a ladder, is the
        largest k).

    See Also
    --------
    TemperingResult : The run these parameters made.
    """

    chain: ChainParameters
    g2: tuple[float, ...]
    g4: tuple[float, ...]
    swap_every: int
    tune_ladder: bool
    flavours: tuple[int, ...] = ()

    @classmethod
    def from_record(cls, values: Mapping[str, Any]) -> TemperingParameters:
        """Build the parameters from their values one by one.

        Parameters
        ----------
        values : Mapping
            The parameters by name, as :meth:`record` gives them; a missing chain
            field takes its default.

        Returns
        -------
        TemperingParameters
            The parameters, the chain's couplings those of the first rung.
        """
        shared = {name: value for name, value in values.items() if name not in _LADDER_FIELDS}
        first = [values[name][0] if values[name] else math.nan for name in ("g2", "g4")]
        chain = ChainParameters(**{**shared, "g2": first[0], "g4": first[1]})
        ladder = {name: values[name] for name in _LADDER_FIELDS if name in values}
        return cls(chain, **{**ladder, "flavours": tuple(int(k) for k in values.get("flavours", ()))})

    def record(self) -> dict[str, Any]:
        """The parameters one by one, in the order of files and checkpoints.

        Returns
        -------
        dict
            The parameters by name, the ladder as tuples; ``fermions`` only
            when it is not 0, so that the records of runs without fermions are
            those from before it existed.
        """
        return {name: getattr(self, name) for name in RECORD_NAMES
                if name not in _RECORDED_WHEN_SET or getattr(self, name)}  # fmt: skip

    def rung(self, r: int, ladder: tuple[float, ...] | list[float], seed: int) -> ChainParameters:
        """The parameters of the chain measured at one rung.

        Parameters
        ----------
        r : int
            The rung.
        ladder : tuple of float or list of float
            The g2 of the rungs (as frozen after the tuning of the ladder).
        seed : int
            The seed of the replica that started at rung r.

        Returns
        -------
        ChainParameters
            The shared chain with the rung's couplings and the replica's seed.
        """
        return dataclasses.replace(self.chain, g2=ladder[r], g4=self.g4[r], seed=seed,
                                   fermions=self.rung_flavours[r])  # fmt: skip

    @property
    def rung_flavours(self) -> tuple[int, ...]:
        """The number of flavours k of every rung."""
        return self.flavours or (self.chain.fermions,) * self.rungs

    @property
    def rungs(self) -> int:
        """Number of rungs of the ladder."""
        return len(self.g2)

    @property
    def measurements(self) -> int:
        """Number of measurements planned per rung."""
        return self.chain.measurements

    @property
    def p(self) -> int:
        return self.chain.p

    @property
    def q(self) -> int:
        return self.chain.q

    @property
    def dim(self) -> int:
        return self.chain.dim

    @property
    def sweeps(self) -> int:
        return self.chain.sweeps

    @property
    def thermalization(self) -> int:
        return self.chain.thermalization

    @property
    def measure_every(self) -> int:
        return self.chain.measure_every

    @property
    def scale(self) -> float:
        return self.chain.scale

    @property
    def tune(self) -> bool:
        return self.chain.tune

    @property
    def target_acceptance(self) -> float:
        return self.chain.target_acceptance

    @property
    def tune_interval(self) -> int:
        return self.chain.tune_interval

    @property
    def seed(self) -> int:
        return self.chain.seed

    @property
    def spectra(self) -> bool:
        return self.chain.spectra

    @property
    def sampler(self) -> str:
        return self.chain.sampler

    @property
    def trajectory_steps(self) -> int:
        return self.chain.trajectory_steps

    @property
    def eigenvalue_sweeps(self) -> int:
        return self.chain.eigenvalue_sweeps

    @property
    def start(self) -> str:
        return self.chain.start

    @property
    def fermions(self) -> int:
        return self.chain.fermions


@dataclass(eq=False)
class TemperingResult:
    """A tempering run: one chain per rung, and the bookkeeping of the exchange.

    What :func:`mvl.run_tempering` returns and :func:`mvl.load_tempering`
    reads; the parameters are kept as attributes of the same name.

    Parameters
    ----------
    parameters : TemperingParameters
        Everything that determined the run.
    chains : list of ChainResult
        ``chains[r]``: the measurements at rung r (ladder order), a chain whose
        parameters carry the rung's couplings and the seed of the replica that
        started there.
    ladder, g4 : numpy.ndarray
        The couplings of the rungs during measurement.
    replica : numpy.ndarray of int64
        ``replica[i, r]``: which replica was at rung r at measurement i.
    order_parameter : numpy.ndarray or None
        ``order_parameter[i, r]``: the spectral skewness s3 (odd p + q only,
        else None).
    swap_attempts, swap_accepted : numpy.ndarray of int64
        Exchanges tried and made between rungs k and k + 1 after
        thermalisation.
    round_trips : numpy.ndarray of int64
        ``round_trips[j]``: completed trips of replica j from the lowest rung
        to the highest and back, after thermalisation.
    round_trip_sweeps : float
        Their mean length in sweeps (NaN when none completed).
    interrupted : bool, default False
        True when the run was stopped before all measurements were taken.
    elapsed : float, default 0.0
        The wall time in seconds.
    library_version : str
        The version of ``_mvl`` that ran it.
    package_version : str, default ""
        The version of ``mvl`` that ran it.
    warnings : tuple of str, default ()
        The exchange's failures to mix, one message each (see
        :func:`mvl.results.diagnostics.exchange_problems`); each rung's chain
        carries its own.

    See Also
    --------
    mvl.run_tempering : The run that makes it.
    mvl.reweight : Curves over g2 from its rungs.
    """

    parameters: TemperingParameters
    chains: list[ChainResult]
    ladder: npt.NDArray[np.float64]
    g4: npt.NDArray[np.float64]
    replica: npt.NDArray[np.int64]
    order_parameter: npt.NDArray[np.float64] | None
    swap_attempts: npt.NDArray[np.int64]
    swap_accepted: npt.NDArray[np.int64]
    round_trips: npt.NDArray[np.int64]
    round_trip_sweeps: float
    interrupted: bool = False
    elapsed: float = 0.0
    library_version: str = _mvl.__version__
    package_version: str = ""
    warnings: tuple[str, ...] = ()

    @property
    def swap_acceptance(self) -> npt.NDArray[np.float64]:
        """Fraction of exchanges accepted between rungs k and k + 1 (NaN where none were tried)."""
        with np.errstate(invalid="ignore", divide="ignore"):
            return self.swap_accepted / self.swap_attempts

    @property
    def complete(self) -> bool:
        """True when the run was not interrupted and every rung took every measurement."""
        return not self.interrupted and all(chain.complete for chain in self.chains)

    def _repr_html_(self) -> str:
        """A table per rung of Tr D^2 and chi with errors, and the exchange
        acceptance to the next rung, for notebooks."""
        par = self.parameters
        accept = [*(f"{a:.2f}" for a in self.swap_acceptance), ""]
        rows = []
        for r, chain in enumerate(self.chains):
            cells = [estimate_cells(chain.estimate(n))[0] if chain.measurements >= 2 else ""
                     for n in ("trace_d2", "susceptibility")]
            rows.append((r, f"{self.ladder[r]:.4f}", *cells, accept[r]))
        caption = (f"type ({par.p}, {par.q}), N = {par.dim}, {par.rungs} rungs; round trips per replica: "
                   f"{', '.join(str(int(t)) for t in self.round_trips)}")
        notes = (*self.warnings, *(w for chain in self.chains for w in chain.warnings))
        return html_table(("rung", "g2", "Tr D^2", "chi", "exchange to next"), rows, caption=caption, notes=notes)
