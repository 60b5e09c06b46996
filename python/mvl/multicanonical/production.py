"""The production stage: thermalisation and measured sweeps under the frozen
W, with the windows' exchanges; every measurement records every walker's
Tr D^2, Tr D^4, acceptance, window, the order parameter of odd p + q and,
if asked for, the heat kernel (:mod:`.heat_kernel`)."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
from tqdm import tqdm

from .heat_kernel import measure as measure_heat_kernel
from .walkers import Walkers

__all__ = ["ProductionStage"]


class ProductionStage(Walkers):
    """The sweeps of the production and their measurements."""

    def _production_sweep(self, bar: tqdm[Any]) -> None:
        par = self.par
        measuring = self.stage == "measure" and (self.swept + 1 - par.thermalization) % par.measure_every == 0
        rates, t2, t4, s3 = self._sweep(skewness=measuring and (par.p + par.q) % 2 == 1)
        windows = np.argsort(self.place.ravel()) // par.walkers  # the window of each walker in this sweep
        self._exchange(t2)
        self.swept += 1
        bar.update(1)
        self.accepted += rates
        if self.stage == "thermalise":
            if self.swept == par.thermalization:
                self.stage, self.accepted = "measure", np.zeros(self.total)
                bar.set_description("measuring")
                self._skip_to_done_if_nothing_to_measure()
            return
        if measuring:
            if self.heat_kernel_t is not None:
                self.heat_kernel.append(self._measure_heat_kernel(self.heat_kernel_t))
            for name, values in (("trace_d2", t2), ("trace_d4", t4), ("acceptance", self.accepted / par.measure_every),
                                 ("order", s3), ("window", windows)):  # fmt: skip
                self.series[name].append(list(values))
            self.accepted = np.zeros(self.total)
            if len(self.series["trace_d2"]) == par.measurements:
                self.stage = "done"

    def _measure_heat_kernel(self, t: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        """The heat-kernel sums of every walker's operator, shape (walkers, 3, t), in walker order.

        Each local walker is measured on a thread of ``measuring`` (the engine
        releases the interpreter there); its probes, if any, come from a generator
        keyed by the run, the walker and the measurement, so the values do
        not depend on the threads, the ranks or a resume."""
        assert self.measuring is not None
        probes, measurement = self.par.heat_kernel_probes, len(self.heat_kernel)

        def of(w: int) -> npt.NDArray[np.float64]:
            return measure_heat_kernel(self.operators[w], t, probes, (self.probe_seed, w, measurement))

        measured = dict(zip(self.local, self.measuring.map(of, self.local)))
        every = self.ranks.collect(measured)
        return np.array([every[w] for w in range(self.total)], dtype=np.float64)
