"""Files: the HDF5 format of results (:mod:`.storage` for chains,
:mod:`.tempering_storage` for tempering runs, :mod:`.scan_storage` for
scans; a multicanonical run keeps its own in
:mod:`mvl.multicanonical.storage`), chain files written while the chain runs
(:mod:`.stream`), the exact state of operators and samplers in state files
(:mod:`.state`) and the checkpoints of runs (:mod:`.checkpoint`).

May import :mod:`mvl.results` and the extension modules; never a runner
(chain, tempering, scan) or the command line.
"""

from .state import StateError
from .storage import load, save
from .tempering_storage import load_tempering, save_tempering

__all__ = ["StateError", "load", "load_tempering", "save", "save_tempering"]
