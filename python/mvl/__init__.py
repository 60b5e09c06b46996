"""Monte Carlo studies of random Dirac operators of fuzzy spectral triples.

A layer over the extension module ``_mvl`` that does what every study needs:
run a chain with thermalisation and periodic measurements
(:func:`run_chain`), estimate errors with autocorrelations taken into
account (:func:`gamma_method`, :func:`jackknife`), save and load results in
HDF5 (:func:`save`, :func:`load`) and plot them (:mod:`mvl.plots`).
:mod:`mvl.spectral` reads the recorded spectra: eigenvalue density, spectral
dimension and variance, moments Tr D^k and level-spacing ratios, with
errors, also from a stream of spectra (:class:`SpectralAccumulator`).
:mod:`mvl.symmetry` gives the rotations of the matrices that keep the
action, found from the Clifford products (:func:`rotation_generators`).
:func:`scan` runs many independent chains over parameter points on any
``concurrent.futures`` executor: a process pool, MPI or Dask.
:func:`run_tempering` exchanges configurations along a ladder of couplings
to cross phase transitions, and :func:`reweight` combines chains into curves
over g2 with the maxima of the susceptibility. Runs stream to their files
and keep checkpoints from which they resume exactly (:mod:`mvl.io.state`). The
command line is ``python -m mvl``.

The package by layers, each importing only those above it in this list:
:mod:`mvl.analysis` (error analysis), :mod:`mvl.results` (the data of
runs) and :mod:`mvl.symmetry` (the symmetries of the action); :mod:`mvl.io`
(files); :mod:`mvl.chain` (samplers and the chain runner);
:mod:`mvl.tempering`, :mod:`mvl.multicanonical` and :mod:`mvl.scan`
(runners built on chains); :mod:`mvl.plots` and :mod:`mvl.spectral` (reading results);
:mod:`mvl.cli` (the commands). Each subpackage says in its docstring what
it owns.
"""

from importlib.metadata import PackageNotFoundError, version

import _mvl

try:
    #: The version of the package (that of ``_mvl`` when run from a source tree).
    __version__ = version("mvl")
except PackageNotFoundError:  # run from a source tree
    __version__ = _mvl.__version__

from .analysis import ConstantSeriesWarning, Estimate, ShortChainWarning, autocorrelation, gamma_method, jackknife, susceptibility
from .chain import proposals_per_sweep, run_chain
from .io import StateError, load, load_tempering, save, save_tempering
from .results import (
    OBSERVABLES,
    ChainParameters,
    ChainResult,
    ExchangeWarning,
    FrozenChainWarning,
    TemperingResult,
    UntunedStepWarning,
)
from .scan import (
    InProcessExecutor,
    PointFailedWarning,
    PointFailure,
    ScanPoint,
    ScanResult,
    default_executor,
    derive_seeds,
    grid,
    load_scan,
    save_scan,
    scan,
)
from .spectral import (
    SpectralAccumulator,
    TraceMismatchWarning,
    moments,
    spacing_ratio,
    spectral_density,
    spectral_dimension,
    spectral_variance,
)
from .symmetry import (
    Automorphisms,
    CliffordProducts,
    Rotations,
    clifford_automorphisms,
    clifford_products,
    rotate_matrices,
    rotation_generators,
    rotation_matrix,
    sign_flips,
)
from .tempering import run_tempering
from .tempering.reweighting import ReweightedCurve, reweight
from .multicanonical import (
    MulticanonicalResult,
    TunnellingWarning,
    load_multicanonical,
    run_multicanonical,
    save_multicanonical,
)

__all__ = [
    "OBSERVABLES",
    "Automorphisms",
    "ChainParameters",
    "ChainResult",
    "CliffordProducts",
    "ConstantSeriesWarning",
    "Estimate",
    "ExchangeWarning",
    "FrozenChainWarning",
    "InProcessExecutor",
    "MulticanonicalResult",
    "PointFailedWarning",
    "PointFailure",
    "ReweightedCurve",
    "Rotations",
    "ScanPoint",
    "ScanResult",
    "ShortChainWarning",
    "StateError",
    "TemperingResult",
    "SpectralAccumulator",
    "TraceMismatchWarning",
    "TunnellingWarning",
    "UntunedStepWarning",
    "__version__",
    "autocorrelation",
    "clifford_automorphisms",
    "clifford_products",
    "default_executor",
    "derive_seeds",
    "grid",
    "gamma_method",
    "jackknife",
    "load",
    "load_multicanonical",
    "load_scan",
    "load_tempering",
    "moments",
    "proposals_per_sweep",
    "reweight",
    "rotate_matrices",
    "rotation_generators",
    "rotation_matrix",
    "run_chain",
    "run_multicanonical",
    "run_tempering",
    "save",
    "save_multicanonical",
    "save_scan",
    "save_tempering",
    "scan",
    "sign_flips",
    "spacing_ratio",
    "spectral_density",
    "spectral_dimension",
    "spectral_variance",
    "susceptibility",
]
