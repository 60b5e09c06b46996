"""What makes a multicanonical result doubtful, said as warnings."""

from __future__ import annotations

import warnings

import numpy as np

from ..fermions import SignProblemWarning, sector_count, sign_problems
from ..results.diagnostics import LEAST_ACCEPTANCE
from .canonical import MIN_ROUND_TRIPS, MIN_UNITS, TunnellingWarning
from .result import MulticanonicalResult

__all__ = ["MIN_ROUND_TRIPS", "MIN_UNITS", "TunnellingWarning", "run_warnings"]

def run_warnings(result: MulticanonicalResult, *, emit: bool = True) -> tuple[str, ...]:
    """The warnings of a run (issued as :class:`TunnellingWarning` unless ``emit`` is false), and, for
    a run that recorded the sign of det' D, a :class:`mvl.fermions.SignProblemWarning` when its
    sampled <sgn> is not clearly away from zero."""
    par, found = result.parameters, []
    if result.iteration_flatness.size and not result.converged:
        looks, modification = result.iteration_flatness.size, result.iteration_modification[-1]
        if modification > 0:  # still exploring: W moved with every sweep
            found.append(
                f"the recursion did not bring ln f down to {par.final_modification} in {looks} looks (ln f = "
                f"{modification:.3g}, histogram min/mean {result.iteration_flatness[-1]:.2f}): raise max_iterations "
                "or iteration_sweeps"
            )
        else:  # refining: ln f was down, but no iteration under a fixed W came out flat
            found.append(
                f"the recursion's refinement found no flat iteration in {looks} looks (ln f was brought down to "
                f"{par.final_modification}; the last iteration's histogram min/mean {result.iteration_flatness[-1]:.2f}"
                f" against the flatness {par.flatness}): raise max_iterations or iteration_sweeps"
            )
    if result.measurements >= 2:
        frozen = [w for w in range(result.trace_d2.shape[0]) if np.mean(result.acceptance[w]) < LEAST_ACCEPTANCE
                  or np.ptp(result.trace_d2[w]) == 0.0]  # fmt: skip
        if frozen:
            found.append(f"walkers {frozen} accepted under {LEAST_ACCEPTANCE:.0%} of their proposals or never changed "
                         "Tr D^2: give a smaller scale")  # fmt: skip
        trips = result.round_trips()
        few = [w for w, n in enumerate(trips) if n < MIN_ROUND_TRIPS]
        if few:
            found.append(f"walkers {few} made fewer than {MIN_ROUND_TRIPS} round trips between the phases "
                         f"(round trips per walker: {trips}): run longer, or check the range of W")  # fmt: skip
        counting = sector_count(par.p, par.q, par.dim, par.fermions)
        if result.sectors is not None and counting is not None:
            # n and N - n (rank D - n) are one sector: M -> -M (D -> -D) keeps the weight and maps one to
            # the other, so a walker is stuck when the smaller of the two never changed (SectorCount.problems).
            stuck = [w for w, row in enumerate(result.sectors) if counting.problems(row)]
            if stuck:
                of, flip = ("M", "M -> -M (n -> N - n)") if counting.of_m else ("D (outside its kernel)",
                                                                             "D -> -D (n -> rank D - n)")
                found.append(f"walkers {stuck} kept the same number of negative eigenvalues of {of} at every "
                             f"measurement, up to {flip}, which keeps the weight: they did not move between the "
                             "sectors that the zeros of det D separate, and the answers are those of the sectors they "
                             "sampled; run longer, or compare runs started in other sectors")  # fmt: skip
        units = result.units().count
        if units < MIN_UNITS:
            found.append(f"the errors rest on {units} independent units (chains, or blocks of a chain holding "
                         f"several round trips), fewer than {MIN_UNITS}: they are no errors at all; run more walkers "
                         "or longer")  # fmt: skip
    if par.windows > 1 and result.swap_attempts.size and np.any(result.swap_accepted == 0):
        stuck = [j for j in range(par.windows - 1) if result.swap_accepted[j] == 0]
        found.append(f"no exchange between windows {stuck} and the next was accepted: configurations did not cross "
                     "the range; give a larger overlap")  # fmt: skip
    signs = sign_problems(result.fermion_sign.ravel()) if result.fermion_sign is not None else ()
    if emit:
        for message in found:
            warnings.warn(message, TunnellingWarning, stacklevel=3)
        for message in signs:
            warnings.warn(message, SignProblemWarning, stacklevel=3)
    return (*found, *signs)
