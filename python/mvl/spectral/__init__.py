"""Spectral observables of the sampled Dirac operators, with errors.

Owns the observables computed from spectra (:mod:`.observables`: density,
spectral dimension and variance, moments, spacing ratio), their streaming
accumulators (:mod:`.accumulators`), the jackknife blocks they keep
(:mod:`.blocks`), level statistics and symmetry sectors (:mod:`.levels`),
where spectra come from (:mod:`.sources`: arrays, results, files), their
plots (:mod:`.plots`), the report of ``python -m mvl spectral``
(:mod:`.report`) and the estimators that need no spectrum, only products
with D (:mod:`.stochastic`). A new spectral observable goes into
:mod:`.observables` with its accumulator in :mod:`.accumulators`.

May import :mod:`mvl.analysis`, :mod:`mvl.results`, :mod:`mvl.io` (to read
files) and :mod:`mvl.plots`; never a runner or the command line.
Every name below is also reachable as ``mvl.spectral.<name>``.
"""

from ..analysis import Estimate
from . import observables
from .accumulators import *  # noqa: F403 (the accumulators and their results)
from .accumulators import lowest_nonzero_square
from .levels import DEGENERACY_RTOL
from .observables import *  # noqa: F403 (the observables)
from .observables import POINTS_PER_DECADE, TRACE_RTOL
from .sources import Spectra, SpectraSource, spectra_of
from .stochastic import StochasticHeatKernel, heat_kernel_trace, spectral_density_kpm

__all__ = list(observables.__all__)
