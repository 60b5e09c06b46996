"""The progress bar of a run, on standard error."""

from __future__ import annotations

import sys
from typing import Any

from tqdm import tqdm

__all__ = ["progress_bar"]


def progress_bar(total: int, progress: bool | None) -> tqdm[Any]:
    """A bar over ``total`` sweeps, starting in the thermalisation; ``progress``
    None shows it only when standard error is a terminal."""
    return tqdm(
        total=total, unit="sweep", desc="thermalising",
        disable=None if progress is None else not progress, file=sys.stderr, dynamic_ncols=True,
    )  # fmt: skip
