"""The production stage: thermalisation and measured sweeps under the frozen
W, with the windows' exchanges; every measurement records every walker's
Tr D^2, Tr D^4, acceptance, window, the order parameter of odd p + q, the
condensate c_k = Tr M_k / N of the H-type matrices, where the sign of
det' D changes and the number of flavours is odd the sign (:mod:`mvl.fermions`),
with fermions where the zeros of det' D separate sectors the number of
negative eigenvalues (of M for (1, 0), of D otherwise), and, if
asked for, the heat kernel (:mod:`.heat_kernel`).

With one window the walkers need nothing from each other under the frozen
W: each rank runs legs of sweeps on its own walkers and meets the others
only between legs, to agree on a stop and a checkpoint (legs of about
``LEG_SECONDS`` (:mod:`mvl.multicanonical.walkers`) seconds, by rank 0's pace). A walker's chain
and its records do not depend on where the legs end, so the run is the same
for any layout of ranks. With several windows the ranks meet after every
sweep, for the exchanges.
"""

from __future__ import annotations

import time
from typing import Any

import numpy as np
import numpy.typing as npt
from tqdm import tqdm

from .. import _engine
from ..fermions import reduced_determinant_sign
from .heat_kernel import measure as measure_heat_kernel
from .walkers import SECTOR_SERIES, SIGN_SERIES, Meeting, Walkers

__all__ = ["ProductionStage"]


class ProductionStage(Walkers):
    """The sweeps of the production, their measurements and their meetings."""

    def _production_leg(self, bar: tqdm[Any]) -> Meeting:
        """Sweeps up to the next meeting of the ranks, then the meeting."""
        if self.par.windows > 1:
            return self._production_sweep(bar)
        started, left = time.perf_counter(), self.par.thermalization + self.par.sweeps - self.swept
        swept = 0
        while swept < min(self.leg, left) and self.stage != "done":
            self._production_sweep(bar)
            swept += 1
        meeting = self._meet({}, self._next_leg(swept, time.perf_counter() - started), patient=True)
        self.leg = meeting.leg
        return meeting

    def _production_sweep(self, bar: tqdm[Any]) -> Meeting:
        """One sweep of this rank's walkers, with the exchanges (a meeting of
        the ranks: with several windows only) and the measurement it is due."""
        par = self.par
        measuring = self.stage == "measure" and (self.swept + 1 - par.thermalization) % par.measure_every == 0
        local = self._sweep(skewness=measuring and (par.p + par.q) % 2 == 1)
        windows = np.argsort(self.place.ravel()) // par.walkers  # the window of each walker in this sweep
        meeting = Meeting({}, False, False, 1)
        if par.windows > 1:
            meeting = self._meet({w: values[1:2] for w, values in local.items()})
            self._exchange(self._in_walker_order(meeting.values, 0))
        self.swept += 1
        bar.update(1)
        for w, values in local.items():
            self.accepted[w] += values[0]
        if self.stage == "thermalise":
            if self.swept == par.thermalization:
                self.stage, self.accepted = "measure", np.zeros(self.total)
                bar.set_description("measuring")
                self._skip_to_done_if_nothing_to_measure()
            return meeting
        if measuring:
            self._measure(local, windows)
        return meeting

    def _measure(self, local: dict[int, tuple[float, float, float, float]], windows: npt.NDArray[np.int64]) -> None:
        """Record this rank's walkers."""
        par = self.par
        if self.heat_kernel_t is not None:
            for w, sums in self._measure_heat_kernel(self.heat_kernel_t).items():
                self.heat_kernel[w].append(sums)
        for w, (_, t2, t4, s3) in local.items():
            measured = (("trace_d2", t2), ("trace_d4", t4), ("acceptance", self.accepted[w] / par.measure_every),
                        ("order", s3), ("window", float(windows[w])))  # fmt: skip
            for name, value in measured:
                self.series[name][w].append(value)
            if self.trace_modes is not None:
                self.trace_modes[w].append(_engine.condensate(self.operators[w]))
            counting = self.sector_count if self.records_sectors else None  # of M for (1, 0), of D otherwise
            wanted = self.records_sign or (counting is not None and counting.needs_spectrum)
            spectrum = _engine.eigenvalues(self.operators[w])[:, 0] if wanted else None
            if self.records_sign and spectrum is not None:  # k odd: sign(det' D)^k = sign(det' D)
                self.series[SIGN_SERIES][w].append(reduced_determinant_sign(spectrum, self.kernel))
            if counting is not None:
                self.series[SECTOR_SERIES][w].append(float(counting.count(self.operators[w], spectrum)))
        self.accepted = np.zeros(self.total)
        self.measured += 1
        if self.measured == par.measurements:
            self.stage = "done"

    def _measure_heat_kernel(self, t: npt.NDArray[np.float64]) -> dict[int, npt.NDArray[np.float64]]:
        """The heat-kernel sums of this rank's walkers' operators, shape (3, t) each.

        Each local walker is measured on a thread of ``measuring`` (the engine
        releases the interpreter there); its probes, if any, come from a generator
        keyed by the run, the walker and the measurement, so the values do
        not depend on the threads, the ranks or a resume."""
        assert self.measuring is not None
        probes, measurement = self.par.heat_kernel_probes, self.measured

        def of(w: int) -> npt.NDArray[np.float64]:
            return measure_heat_kernel(self.operators[w], t, probes, (self.probe_seed, w, measurement))

        return dict(zip(self.local, self.measuring.map(of, self.local)))
