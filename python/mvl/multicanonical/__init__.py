"""Multicanonical sampling in Tr D^2, for first-order transitions.

Owns the tabulated weight W and the steps of the recursion (:mod:`.weight`),
the recursion that finds W (:mod:`.recursion`), the windows of the range and their exchanges
(:mod:`.windows`), the run of the walkers (:mod:`.run`, by stage: :mod:`.range_chains`,
:mod:`.recursion_stage`, :mod:`.production`, :mod:`.walk`), its plain-data
result (:mod:`.result`) and file (:mod:`.storage`), the canonical answers
reweighted from it (:mod:`.canonical`: curves, P(Tr D^2), the equal-height
point, latent gap, barrier, round trips; :mod:`.heat_kernel`: the heat
kernel, spectral dimension and variance, of all measurements or of each
phase) and the warnings of a doubtful run
(:mod:`.diagnostics`). It builds on the engine's multicanonical sampler, the
chain runner (for the canonical chains that choose the range), checkpoints
and the analysis; nothing below it imports it.
"""

from .diagnostics import TunnellingWarning
from .heat_kernel import PhaseHeatKernels, ReweightedHeatKernel
from .result import MulticanonicalParameters, MulticanonicalResult
from .run import run_multicanonical
from .storage import load_multicanonical, save_multicanonical
from .weight import WeightTable

__all__ = [
    "MulticanonicalParameters",
    "MulticanonicalResult",
    "PhaseHeatKernels",
    "ReweightedHeatKernel",
    "TunnellingWarning",
    "WeightTable",
    "load_multicanonical",
    "run_multicanonical",
    "save_multicanonical",
]
