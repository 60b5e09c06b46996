"""The condensate of the H-type matrices: how many components it has."""

from __future__ import annotations

import functools

import _mvl

from .. import _engine

__all__ = ["h_type_count"]


@functools.lru_cache(maxsize=None)
def h_type_count(p: int, q: int) -> int:
    """The number n_H of H-type Clifford products of type (p, q).

    It is the number of components of the condensate c_k = Tr M_k / N (the
    ``trace_modes`` of a result); 0 for the types whose products are all of
    L-type, which have no condensate.

    Parameters
    ----------
    p, q : int
        The signature of the type.

    Returns
    -------
    int
        n_H, read from an operator of the type on 1 x 1 matrices.

    Raises
    ------
    ValueError
        For a signature no operator can have (negative p or q, or p + q above
        the Clifford mode limit).

    Examples
    --------
    >>> h_type_count(1, 3), h_type_count(2, 0), h_type_count(0, 1)
    (2, 2, 0)
    """
    return int(_engine.condensate(_mvl.DiracOperator(p, q, 1)).size)
