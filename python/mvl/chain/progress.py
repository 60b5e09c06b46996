"""The progress bar of a run: a widget in a Jupyter notebook (when ipywidgets
is installed), the terminal bar on standard error otherwise."""

from __future__ import annotations

import sys
from typing import Any

from tqdm import tqdm as terminal_tqdm
from tqdm.auto import tqdm

__all__ = ["progress_bar"]

# tqdm.auto picks the notebook bar when imported inside a Jupyter kernel.
IN_NOTEBOOK = tqdm is not terminal_tqdm


def progress_bar(total: int, progress: bool | None, *, unit: str = "sweep", desc: str = "thermalising") -> tqdm[Any]:
    """A bar over ``total`` steps (sweeps, starting in the thermalisation, by
    default); ``progress`` None shows it only in a notebook or when standard
    error is a terminal."""
    disable = (False if IN_NOTEBOOK else None) if progress is None else not progress
    return tqdm(total=total, unit=unit, desc=desc, disable=disable, file=sys.stderr, dynamic_ncols=True)
