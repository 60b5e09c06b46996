"""The complex fermion integral of k flavours: its kernel, its rank and its sign.

Integrating k flavours of complex fermions against D gives the weight

    ``exp(-S) |det' D|^k``,

det' D the product of the eigenvalues of D that are not zero at every
configuration. What that needs of a type (p, q) on N x N matrices
(docs/physics.md, "Fermions"):

* the **structural kernel**, the eigenvalues of D that vanish everywhere:
  N for (0, 1) (D = [L, .] kills the commutant of L), 2 N for (0, 2)
  (D is off-diagonal with blocks [A, .] and [A^H, .], A = L_1 + i L_2),
  none for every type with an H-type product;
* the **rank** of D, d N^2 less the kernel, which enters the scaling
  identity 2 g2 <Tr D^2> + 4 g4 <Tr D^4> = n N^2 - n_L + k rank(D);
* the **sign** of det' D. It is fixed for the types whose non-zero spectrum
  is symmetric about zero (every even p + q through the chirality, and
  (0, 1), (1, 2), (3, 0)), where it is (-1)^(rank / 2), and for (0, 3),
  whose eigenvalues come in degenerate pairs, where it is +1. It changes
  between configurations for (1, 0), where det D = prod_i 2 lambda_i
  prod_(i<j) (lambda_i + lambda_j)^2 has the sign of det M, and for (2, 1).
  For p + q >= 5 and odd it is not classified here and counts as changing.

Only an odd k sees a changing sign: there the chains sample ``|det' D|^k``,
record the sign with every measurement, and the averages of the signed
weight are <O sgn> / <sgn> (:func:`signed_estimate`).
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

import _mvl

from . import _engine
from .analysis import Estimate, gamma_method, jackknife

__all__ = [
    "SIGN_SIGMAS",
    "FermionStructure",
    "SectorCount",
    "SignProblemWarning",
    "fermion_structure",
    "negative_eigenvalues",
    "reduced_determinant_sign",
    "sector_count",
    "sector_problems",
    "sign_problems",
    "signed_estimate",
]

#: <sgn> counts as clearly away from zero when it lies this many errors from it.
SIGN_SIGMAS = 5.0

# Odd types whose non-zero spectrum is symmetric about zero, and those whose
# eigenvalues come in degenerate pairs (found on random operators, and by the
# antiunitary maps of docs/physics.md).
_SYMMETRIC_ODD = {(0, 1), (1, 2), (3, 0)}
_PAIRED_ODD = {(0, 3)}


class SignProblemWarning(UserWarning):
    """The sign of det' D is not clearly away from zero on average.

    The signed averages <O sgn> / <sgn> are then ratios of small numbers and
    their errors are not to be trusted.
    """


@dataclass(frozen=True)
class FermionStructure:
    """What the fermion integral of a type and size needs.

    Parameters
    ----------
    side : int
        The side d N^2 of D.
    kernel : int
        The dimension of the structural kernel of D.
    rank : int
        The rank of D, side - kernel.
    sign : int or None
        The fixed sign of det' D, or None when it changes between
        configurations.
    """

    side: int
    kernel: int
    rank: int
    sign: int | None

    def records_sign(self, flavours: int) -> bool:
        """Whether chains of ``flavours`` flavours must record the sign of det' D.

        Parameters
        ----------
        flavours : int
            The number k of flavours.

        Returns
        -------
        bool
            True where the sign changes and k is odd.
        """
        return self.sign is None and flavours % 2 == 1


def fermion_structure(p: int, q: int, dim: int) -> FermionStructure:
    """The structural kernel, rank and sign of det' D for type (p, q) on dim x dim matrices.

    Parameters
    ----------
    p, q : int
        The signature; p + q >= 1.
    dim : int
        N, the side of the random matrices.

    Returns
    -------
    FermionStructure
        The side, kernel, rank and sign of det' D.

    Examples
    --------
    >>> from mvl.fermions import fermion_structure
    >>> fermion_structure(0, 1, 4)
    FermionStructure(side=16, kernel=4, rank=12, sign=1)
    >>> fermion_structure(1, 0, 4).sign is None
    True
    """
    mode = p + q
    side = 2 ** (mode // 2) * dim * dim
    kernel = _engine.structural_kernel_dimension(p, q, dim)
    rank = side - kernel
    sign: int | None
    if mode % 2 == 0 or (p, q) in _SYMMETRIC_ODD:
        sign = -1 if (rank // 2) % 2 else 1
    elif (p, q) in _PAIRED_ODD:
        sign = 1
    else:
        sign = None
    return FermionStructure(side=side, kernel=kernel, rank=rank, sign=sign)


def reduced_determinant_sign(spectrum: npt.ArrayLike, kernel: int) -> float:
    """The sign of det' D from the spectrum of D.

    Parameters
    ----------
    spectrum : array_like
        The eigenvalues of D.
    kernel : int
        The dimension of the structural kernel: that many eigenvalues of
        least modulus are left out.

    Returns
    -------
    float
        (-1) to the number of negative eigenvalues outside the kernel; 0
        where det' D vanishes.

    See Also
    --------
    negative_eigenvalues : The number of those negative eigenvalues.

    Examples
    --------
    Of a spectrum with one structural zero, the zero is left out:

    >>> from mvl.fermions import reduced_determinant_sign
    >>> reduced_determinant_sign([0.0, -1.5, 2.0, -0.5], kernel=1)
    1.0
    >>> reduced_determinant_sign([0.0, -1.5, 2.0, 0.5], kernel=1)
    -1.0
    """
    kept = _outside_kernel(spectrum, kernel)
    if kept.size and not np.abs(kept).min() > 1e-12 * np.abs(kept).max():
        return 0.0
    return -1.0 if np.count_nonzero(kept < 0.0) % 2 else 1.0


def negative_eigenvalues(spectrum: npt.ArrayLike, kernel: int) -> int:
    """The number of negative eigenvalues of D outside its structural kernel: the sector of D.

    Eigenvalues move continuously with the matrices, so this number changes
    only where an eigenvalue outside the kernel passes through zero, that is
    at a zero of det' D, where the weight ``|det' D|^k`` vanishes: the zeros
    separate the sectors (``mvl._engine.has_fermion_sectors``).

    Parameters
    ----------
    spectrum : array_like
        The eigenvalues of D.
    kernel : int
        The dimension of the structural kernel: that many eigenvalues of
        least modulus are left out (their signs are those of rounding).

    Returns
    -------
    int
        The number of the other eigenvalues that are negative.

    See Also
    --------
    reduced_determinant_sign : (-1) to this number, or 0 at a zero of det' D.

    Examples
    --------
    >>> from mvl.fermions import negative_eigenvalues
    >>> negative_eigenvalues([1e-15, -1.5, 2.0, -0.5], kernel=1)
    2
    """
    return int(np.count_nonzero(_outside_kernel(spectrum, kernel) < 0.0))


@dataclass(frozen=True)
class SectorCount:
    """How the sector of a configuration is counted, for a type whose zeros of det' D separate sectors.

    For (1, 0) it is the number of negative eigenvalues of M (which decides
    that of D = {M, .}, whose eigenvalues are l_i + l_j), folded by M -> -M
    into min(n, N - n); for the other types :func:`negative_eigenvalues` of
    D, folded by D -> -D into min(n, rank D - n).

    Parameters
    ----------
    of_m : bool
        True for (1, 0): the counts are of M.
    dim : int
        N, the size of M.
    kernel, rank : int
        The structural kernel and the rank of D.
    """

    of_m: bool
    dim: int
    kernel: int
    rank: int

    @property
    def needs_spectrum(self) -> bool:
        """Whether :meth:`count` reads the spectrum of D."""
        return not self.of_m

    def count(self, dirac: _mvl.DiracOperator, spectrum: npt.ArrayLike | None = None) -> int:
        """The sector of a configuration.

        Parameters
        ----------
        dirac : _mvl.DiracOperator
            The configuration.
        spectrum : array_like or None, default None
            Its eigenvalues, needed where :attr:`needs_spectrum`.

        Returns
        -------
        int
            The number of negative eigenvalues of M for (1, 0), of D outside its kernel otherwise.
        """
        if self.of_m:
            return int(np.count_nonzero(np.linalg.eigvalsh(_engine.get_matrices(dirac)[0]) < 0.0))
        assert spectrum is not None
        return negative_eigenvalues(spectrum, self.kernel)

    def problems(self, counts: npt.ArrayLike) -> tuple[str, ...]:
        """The message of :func:`sector_problems` when a series of these counts kept one sector.

        Parameters
        ----------
        counts : array_like
            The sectors, one per measurement.

        Returns
        -------
        tuple of str
            The message, or nothing.
        """
        return sector_problems(counts, self.dim, rank=None if self.of_m else self.rank)


def sector_count(p: int, q: int, dim: int, flavours: int) -> SectorCount | None:
    """How chains of ``flavours`` flavours of type (p, q) count their sector; None where they record none.

    Parameters
    ----------
    p, q : int
        The signature.
    dim : int
        N.
    flavours : int
        The number k of flavours: without fermions there are no zeros, and no sectors.

    Returns
    -------
    SectorCount or None
        None without fermions or where ``mvl._engine.has_fermion_sectors`` is false.

    Examples
    --------
    >>> from mvl.fermions import sector_count
    >>> sector_count(1, 0, 4, 2).of_m, sector_count(0, 3, 3, 2).rank, sector_count(2, 0, 3, 2)
    (True, 18, None)
    """
    if not flavours or not _engine.has_fermion_sectors(p, q):
        return None
    structure = fermion_structure(p, q, dim)
    return SectorCount((p, q) == (1, 0), dim, structure.kernel, structure.rank)


def _outside_kernel(spectrum: npt.ArrayLike, kernel: int) -> npt.NDArray[np.float64]:
    """The eigenvalues without the ``kernel`` of least modulus."""
    values = np.asarray(spectrum, dtype=np.float64)
    return values[np.argsort(np.abs(values), kind="stable")[kernel:]]


def signed_estimate(values: npt.ArrayLike, sign: npt.ArrayLike, *, bin_size: int | None = None) -> Estimate:
    """<O sgn> / <sgn> with a binned jackknife error.

    A chain that samples ``|det' D|^k`` records sgn = sign(det' D)^k with every
    measurement; the averages of the weight exp(-S) (det' D)^k are this
    ratio. ``bin_size`` as for :func:`mvl.jackknife`.

    Parameters
    ----------
    values, sign : array_like
        The series of O and of the sign, one entry per measurement.
    bin_size : int, optional
        As for :func:`mvl.jackknife`.

    Returns
    -------
    Estimate
        NaN when <sgn> = 0.
    """
    o = np.asarray(values, dtype=np.float64)
    s = np.asarray(sign, dtype=np.float64)
    return jackknife(lambda m: m[0] / m[1] if m[1] != 0.0 else math.nan, np.column_stack((o * s, s)),
                     bin_size=bin_size)  # fmt: skip


def sign_problems(sign: npt.ArrayLike) -> tuple[str, ...]:
    """A message when <sgn> is not clearly away from zero, none otherwise.

    That is, when <sgn> lies within :data:`SIGN_SIGMAS` errors of zero, or its
    error cannot be estimated.

    Parameters
    ----------
    sign : array_like
        The recorded signs, one per measurement.

    Returns
    -------
    tuple of str
        The message, or nothing.

    Warns
    -----
    ShortChainWarning
        From :func:`mvl.gamma_method`, for a series shorter than its autocorrelation asks.
    """
    s = np.asarray(sign, dtype=np.float64)
    if s.size == 0 or (np.all(s == s[0]) and s[0] != 0.0):
        return ()
    est = gamma_method(s) if s.size > 1 and np.any(s != s[0]) else Estimate(float(s[0]), math.nan)
    if math.isfinite(est.error) and abs(est.mean) > SIGN_SIGMAS * est.error:
        return ()
    return (f"the sign of det' D is not clearly away from zero (<sgn> = {est.mean:.3g} +- {est.error:.2g}): "
            "the signed averages <O sgn>/<sgn> are ratios of small numbers; run longer, or use an even "
            "number of flavours",)  # fmt: skip


def sector_problems(negative_counts: npt.ArrayLike, dim: int, *, rank: int | None = None) -> tuple[str, ...]:
    """A message when a chain stayed in one sector, none otherwise.

    For (1, 0) a sector is a number n of negative eigenvalues of M, and
    M -> -M (a move of the HMC chains) maps it to N - n, whose weight is the
    same: the message comes when min(n, N - n) was the same at every
    measurement. For the other types whose zeros of det' D separate sectors
    (``rank`` given) it is the number n of negative eigenvalues of D outside
    its kernel (:func:`negative_eigenvalues`), which D -> -D maps to
    rank - n.

    For (1, 0) the zeros of det D = prod_i 2 l_i prod_(i<j) (l_i + l_j)^2
    separate the sectors of a fixed number of negative eigenvalues of M; at
    even k (and N = 6, g2 <= 0) single-entry chains, and single-eigenvalue
    moves alike, stay in one sector for thousands of sweeps, and the chain's
    averages are then those of that sector.

    Parameters
    ----------
    negative_counts : array_like
        The number of negative eigenvalues of M (of D, with ``rank``) at
        each measurement.
    dim : int
        N, the size of M.
    rank : int, optional
        The rank of D: the counts are of D's eigenvalues.

    Returns
    -------
    tuple of str
        The message, or nothing.
    """
    counts = np.asarray(negative_counts)
    folded = np.minimum(counts, (dim if rank is None else rank) - counts)
    if counts.size < 2 or np.any(folded != folded[0]):
        return ()
    values = sorted({int(n) for n in counts})
    of, flip = ("M", "M -> -M") if rank is None else ("D (outside its kernel)", "D -> -D")
    kept = f"{values[0]}" if len(values) == 1 else f"{values[0]} or {values[1]} (which {flip} exchange)"
    return (f"the number of negative eigenvalues of {of} was {kept} at all {counts.size} measurements: "
            "the chain did not move between the sectors that the zeros of det D separate, and its averages "
            "are those of one sector; run longer, compare chains started in other sectors, or exchange "
            "configurations with rungs of fewer flavours (run_tempering with one k per rung)",)  # fmt: skip
