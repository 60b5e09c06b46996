"""The order parameter of the types whose single configurations can break
D -> -D (odd p + q): the spectral skewness."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from .. import _engine

__all__ = ["spectral_skewness"]


def spectral_skewness(spectrum: npt.NDArray[np.float64]) -> float:
    r"""Spectral skewness <lambda^3> / <lambda^2>^(3/2) over the eigenvalues; 0 for D = 0.

    The order parameter of the types whose single configurations can break
    D -> -D (odd p + q). One implementation serves both routes of a tempering
    run: this one for a recorded spectrum, and the same function applied by
    the worker threads to replicas whose spectrum is not recorded.

    Parameters
    ----------
    spectrum : numpy.ndarray
        The eigenvalues of D.

    Returns
    -------
    float
        :math:`s_3 = \langle\lambda^3\rangle / \langle\lambda^2\rangle^{3/2}`,
        means over the eigenvalues: 0 in the symmetric phase, near +-1 once the
        spectrum sits on one side.

    See Also
    --------
    mvl.run_tempering : Which records it for odd p + q.

    Examples
    --------
    >>> import numpy as np
    >>> from mvl.tempering import spectral_skewness
    >>> spectral_skewness(np.array([-1.0, 1.0])), spectral_skewness(np.array([2.0, 2.0]))
    (0.0, 1.0)
    """
    return _engine.spectral_skewness(spectrum)
