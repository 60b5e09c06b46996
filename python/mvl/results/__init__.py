"""The results of runs as plain data: parameters, measured series, the books
of a tempering run, and the names of the observables.

The bottom layer of the package: the runners (:mod:`mvl.chain`,
:mod:`mvl.tempering`, :mod:`mvl.scan`) build these objects and :mod:`mvl.io`
writes and reads them. Imports only :mod:`mvl.analysis` (the estimates a
result gives of itself) and the version of ``_mvl``. :mod:`.diagnostics`
decides when a result did not sample (a frozen chain, an exchange that did
not mix) and names the warnings that say so.
"""

from .chain import DERIVED, OBSERVABLES, ChainParameters, ChainResult, SpectraOnDisk
from .diagnostics import ExchangeWarning, FrozenChainWarning, UntunedStepWarning
from .tempering import TemperingParameters, TemperingResult

__all__ = [
    "DERIVED",
    "OBSERVABLES",
    "ChainParameters",
    "ChainResult",
    "ExchangeWarning",
    "FrozenChainWarning",
    "SpectraOnDisk",
    "TemperingParameters",
    "TemperingResult",
    "UntunedStepWarning",
]
