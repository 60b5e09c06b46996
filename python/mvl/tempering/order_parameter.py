"""The order parameter of the types whose single configurations can break
D -> -D (odd p + q): the spectral skewness."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from .. import _engine

__all__ = ["spectral_skewness"]


def spectral_skewness(spectrum: npt.NDArray[np.float64]) -> float:
    """<lambda^3> / <lambda^2>^(3/2) over the eigenvalues; 0 for D = 0.

    One implementation serves both routes of a tempering run: this one for
    a recorded spectrum, and the same function applied by the worker
    threads to replicas whose spectrum is not recorded.
    """
    return _engine.spectral_skewness(spectrum)
