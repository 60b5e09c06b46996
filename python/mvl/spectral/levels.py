"""Level statistics: symmetry sectors of D and the ratio of consecutive spacings.

The ratio of consecutive level spacings s_n = e_{n+1} - e_n,

    r~_n = min(s_n, s_{n+1}) / max(s_n, s_{n+1})  in [0, 1]

(V. Oganesyan and D. A. Huse, Phys. Rev. B 75 (2007) 155111), needs no
unfolding of the density, but only means something within one symmetry
sector: exact degeneracies make spacings vanish, and independent sectors
superposed look uncorrelated. :func:`sector_levels` picks, per Clifford
type, the levels that form one sector:

* p + q even (p + q >= 2): D anticommutes with the chirality, so its
  eigenvalues come in pairs +-lambda. Only the positive ones are kept, and
  exact degeneracies (for example the doubling forced by a real structure
  with J^2 = -1) are merged into one level.
* (1, 0): D = {H, .} acts on the matrix units ``|i><j|`` with eigenvalue
  h_i + h_j. The pairs i != j come twice (i j and j i), the N values 2 h_i
  once. The sums h_i + h_j over i <= j are N shifted copies of the spectrum
  of H superposed, whose ratios drift to Poisson statistics as N grows
  whatever H is; the random matrix is H itself. So the levels used are the
  eigenvalues of H, recovered as half the non-degenerate levels of D.
* (0, 1): D = [L, .] has eigenvalues l_i - l_j: N zeros and the pairs +-.
  Again the random matrix is L, and its eigenvalues are recovered, up to
  a common shift (which no ratio sees), from the N(N - 1)/2 positive
  differences: placing points so that their pairwise distances are exactly
  that multiset is the turnpike problem, solved by backtracking (Skiena's
  algorithm: the largest distance left is measured from one end or the
  other). For generic levels the first choice almost always succeeds. The
  positive differences themselves would be N - 1 shifted copies of the
  spacings superposed, drifting to Poisson statistics. A spectrum whose
  differences admit no placement (within the degeneracy tolerance) gives no
  levels.
* other odd types, and spectra of unknown type: every level, degeneracies
  merged.

Two levels are taken as one when they differ by at most
``rtol`` max|lambda| (1e-9 by default): the eigenvalues come from LAPACK
with errors of a few ulp of max|lambda| times the matrix size, far below
that, while a genuine spacing that small has probability of order 1e-9 per
level even for uncorrelated levels.
"""

from __future__ import annotations

import math
from bisect import bisect_left

import numpy as np
import numpy.typing as npt

__all__ = [
    "DEGENERACY_RTOL",
    "commutator_levels",
    "REFERENCE_MEANS",
    "merge_degenerate",
    "ratio_density",
    "sector_levels",
    "spacing_ratios",
]

DEGENERACY_RTOL = 1e-9

# <r~> of large random matrices: the GOE, GUE and GSE values from the
# numerics of Atas, Bogomolny, Giraud and Roux, Phys. Rev. Lett. 110 (2013)
# 084101, and 2 ln 2 - 1 for Poisson (uncorrelated) levels.
REFERENCE_MEANS: dict[str, float] = {"Poisson": 0.3863, "GOE": 0.5307, "GUE": 0.5996, "GSE": 0.6744}

# Dyson index of each Wigner-like surmise and its normalisation Z_beta.
_SURMISES: dict[str, tuple[int, float]] = {
    "GOE": (1, 8.0 / 27.0),
    "GUE": (2, 4.0 * math.pi / (81.0 * math.sqrt(3.0))),
    "GSE": (4, 4.0 * math.pi / (729.0 * math.sqrt(3.0))),
}


def merge_degenerate(
    levels: npt.NDArray[np.float64], rtol: float = DEGENERACY_RTOL
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
    """Distinct levels of an ascending array and their multiplicities.

    Neighbours closer than ``rtol`` max|level| are one level (the first of
    the run stands for it).
    """
    if levels.size == 0:
        return levels, np.zeros(0, dtype=np.int64)
    scale = float(np.max(np.abs(levels)))
    starts = np.flatnonzero(np.concatenate(([True], np.diff(levels) > rtol * scale)))
    multiplicity = np.diff(np.append(starts, levels.size)).astype(np.int64)
    return levels[starts], multiplicity


def sector_levels(
    spectrum: npt.NDArray[np.float64],
    clifford_type: tuple[int, int] | None,
    rtol: float = DEGENERACY_RTOL,
) -> npt.NDArray[np.float64]:
    """The levels of one symmetry sector of an ascending spectrum (module docstring)."""
    scale = float(np.max(np.abs(spectrum)))
    if clifford_type == (1, 0):
        levels, multiplicity = merge_degenerate(spectrum, rtol)
        singles: npt.NDArray[np.float64] = 0.5 * levels[multiplicity == 1]
        return singles
    if clifford_type == (0, 1):
        return commutator_levels(spectrum[spectrum > rtol * scale], rtol * scale)
    p_plus_q = sum(clifford_type) if clifford_type is not None else 1
    if p_plus_q % 2 == 0 and p_plus_q > 0:
        spectrum = spectrum[spectrum > rtol * scale]
    return merge_degenerate(spectrum, rtol)[0]


def commutator_levels(differences: npt.NDArray[np.float64], tol: float) -> npt.NDArray[np.float64]:
    """Points 0 = x_1 < ... < x_N whose pairwise distances are the given positive ``differences``.

    ``differences`` ascending, N(N - 1)/2 of them; distances match when
    they differ by at most ``tol``. Empty when there is no such placement.
    """
    count = differences.size
    n = round((1.0 + math.sqrt(1.0 + 8.0 * count)) / 2.0)
    if count == 0 or n * (n - 1) // 2 != count:
        return np.zeros(0)
    width = float(differences[-1])
    placed = _place([float(d) for d in differences[:-1]], [0.0, width], width, tol)
    return np.zeros(0) if placed is None else np.array(sorted(placed))


def _place(remaining: list[float], placed: list[float], width: float, tol: float) -> list[float] | None:
    """Backtracking step of the turnpike reconstruction: the largest distance
    left belongs to a new point at that distance from one end."""
    if not remaining:
        return placed
    largest = remaining[-1]
    for x in (largest, width - largest):
        left = _remove_distances(remaining, [abs(x - p) for p in placed], tol)
        if left is not None:
            found = _place(left, [*placed, x], width, tol)
            if found is not None:
                return found
        if abs(2.0 * largest - width) <= tol:  # both ends give the same point
            break
    return None


def _remove_distances(remaining: list[float], wanted: list[float], tol: float) -> list[float] | None:
    """``remaining`` (ascending) without one match of each wanted distance, or None if one is missing."""
    left = list(remaining)
    for d in wanted:
        i = bisect_left(left, d - tol)
        if i == len(left) or left[i] > d + tol:
            return None
        del left[i]
    return left


def spacing_ratios(levels: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """r~_n = min(s_n, s_{n+1}) / max(s_n, s_{n+1}) of distinct ascending levels."""
    s = np.diff(levels)
    if s.size < 2:
        return np.zeros(0)
    ratios: npt.NDArray[np.float64] = np.minimum(s[:-1], s[1:]) / np.maximum(s[:-1], s[1:])
    return ratios


def ratio_density(ensemble: str, r: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Surmise for the density of r~ on [0, 1] (Atas et al. 2013).

    For the Gaussian ensembles, with Dyson index beta = 1, 2, 4,

        P(r~) = 2 / Z_beta (r~ + r~^2)^beta / (1 + r~ + r~^2)^(1 + 3 beta / 2),

    Z_1 = 8/27, Z_2 = 4 pi / (81 sqrt 3), Z_4 = 4 pi / (729 sqrt 3), from
    3 x 3 matrices (the factor 2 folds r = s_{n+1}/s_n on [0, inf) onto
    [0, 1]); for Poisson levels exactly P(r~) = 2 / (1 + r~)^2. The surmise
    means (0.5359, 0.6027, 0.6762) lie slightly above the large-N values of
    :data:`REFERENCE_MEANS`.
    """
    x = np.asarray(r, dtype=np.float64)
    if ensemble == "Poisson":
        poisson: npt.NDArray[np.float64] = 2.0 / (1.0 + x) ** 2
        return poisson
    if ensemble not in _SURMISES:
        raise ValueError(f"unknown ensemble {ensemble!r}; choose from {', '.join(REFERENCE_MEANS)}")
    beta, z = _SURMISES[ensemble]
    density: npt.NDArray[np.float64] = 2.0 / z * (x + x * x) ** beta / (1.0 + x + x * x) ** (1.0 + 1.5 * beta)
    return density
