"""Markov chains: the samplers behind every run, and :func:`run_chain`.

Owns the samplers (:mod:`.samplers`), the checks of a chain's parameters
(:mod:`.parameters`) and the chain runner in its parts: the loop of sampler
calls (:mod:`.loop`), the tuning of the proposal scale (:mod:`.tuning`), the
size of each call (:mod:`.chunking`), the measurements (:mod:`.measurement`),
the state and checkpoints (:mod:`.checkpoints`), Ctrl-C
(:mod:`.interruption`) and the progress bar (:mod:`.progress`). Tempering
runs reuse the tuning, the interruption and the progress bar.

May import :mod:`mvl.results`, :mod:`mvl.io`, :mod:`mvl.analysis` and the
extension modules; never the runners built on it (tempering, scan, cli).
A new sampler goes into :mod:`.samplers`.
"""

from ..results import OBSERVABLES, ChainParameters, ChainResult
from .parameters import SEED_LIMIT, check_normalisable, derive_seeds
from .run import run_chain
from .samplers import proposals_per_sweep

__all__ = [
    "OBSERVABLES",
    "SEED_LIMIT",
    "ChainParameters",
    "ChainResult",
    "check_normalisable",
    "derive_seeds",
    "proposals_per_sweep",
    "run_chain",
]
