"""Field-by-field comparison of two results of the same run, for the checks
that a run spread over MPI ranks gives the run of one process."""

from __future__ import annotations

from typing import Any

from mvl.results.chain import same_value


def differing_fields(a: Any, b: Any) -> list[str]:
    """The public fields of ``a`` (its attributes not starting with "_") whose
    values in ``b`` differ, compared by :func:`mvl.results.chain.same_value`
    (arrays by kind and elements, NaN equal to NaN, anything else by ==)."""
    theirs = vars(b)
    return [name for name, value in vars(a).items() if not name.startswith("_") and not same_value(value, theirs[name])]
