"""The exchange of configurations between neighbouring rungs, the round
trips of the replicas, and the tuning of the ladder.

Exchanging the configurations of rungs a and b multiplies the product of
the rungs' weights exp(-S) by exp(x), x = (g2_a - g2_b)(T2_a - T2_b) +
(g4_a - g4_b)(T4_a - T4_b) (:func:`swap_log_ratio`); accepting with
probability min(1, exp(x)) keeps that product invariant. With a ladder in
the number of flavours the weights are ``exp(-S_r) |det' D|^(k_r)``, and x
gains (k_b - k_a)(L_a - L_b), L = ``log|det' D|`` of the configurations at a
and b (:func:`flavour_log_ratio`).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

__all__ = ["LADDER_GAIN", "Exchange", "FlavourLadder", "Ladder", "flavour_log_ratio", "moved_ladder", "swap_log_ratio"]

LADDER_GAIN = 0.5  # log-gap change per unit of acceptance difference, per tuning block

Ladder = tuple[list[float], tuple[float, ...]]  # the g2 and the g4 of the rungs
FlavourLadder = tuple[tuple[int, ...], list[float]]  # the k of the rungs, log|det' D| of the replicas


@dataclass
class Exchange:
    """Which replica is where, and the round trips they make."""

    at: list[int]  # at[r]: the replica at rung r
    heading: list[int]  # per replica: +1 after touching the lowest rung, -1 after the highest, 0 before
    left_bottom: list[int]  # per replica: sweep at which its current trip started
    attempts: list[int]
    accepted: list[int]
    round_trips: list[int]
    trip_lengths: list[int] = field(default_factory=list)
    parity: int = 0

    @classmethod
    def start(cls, rungs: int) -> Exchange:
        return cls(list(range(rungs)), [0] * rungs, [0] * rungs, [0] * (rungs - 1), [0] * (rungs - 1), [0] * rungs)

    def track(self, sweep: int, counting: bool) -> None:
        """Update the trip of the replicas at the two ends of the ladder."""
        bottom, top = self.at[0], self.at[-1]
        if self.heading[bottom] == -1 and counting:
            self.round_trips[bottom] += 1
            self.trip_lengths.append(sweep - self.left_bottom[bottom])
        if self.heading[bottom] != 1:
            self.heading[bottom], self.left_bottom[bottom] = 1, sweep
        if self.heading[top] == 1:
            self.heading[top] = -1

    def reset_counts(self) -> None:
        """Start counting anew (at the end of thermalisation)."""
        n = len(self.at)
        self.attempts, self.accepted, self.round_trips, self.trip_lengths = [0] * (n - 1), [0] * (n - 1), [0] * n, []

    def attempt_swaps(self, ladder: Ladder, t2: list[float], t4: list[float], rng: np.random.Generator,
                      block_swaps: tuple[list[int], list[int]], sweep: int, counting: bool,
                      flavours: FlavourLadder | None = None) -> None:  # fmt: skip
        """One round of exchanges between the pairs of this parity, the configurations
        at the rungs of ``ladder`` having the traces ``t2``, ``t4`` (by replica).
        ``block_swaps`` counts tries and exchanges for the ladder's tuning;
        ``counting``: the run is past thermalisation; ``flavours``: the k of the rungs
        and log|det' D| of the replicas, for a ladder in the number of flavours."""
        g2, g4 = ladder
        for low in range(self.parity, len(self.at) - 1, 2):
            a, b = self.at[low], self.at[low + 1]
            x = swap_log_ratio((g2[low], g2[low + 1]), (g4[low], g4[low + 1]), (t2[a], t2[b]), (t4[a], t4[b]))
            if flavours is not None:
                k, log_det = flavours
                x += flavour_log_ratio((k[low], k[low + 1]), (log_det[a], log_det[b]))
            u = rng.random()
            accepted = x >= 0.0 or u < math.exp(x)
            block_swaps[0][low] += 1
            block_swaps[1][low] += accepted
            if counting:
                self.attempts[low] += 1
                self.accepted[low] += accepted
            if accepted:
                self.at[low], self.at[low + 1] = b, a
        self.parity ^= 1
        self.track(sweep, counting)


def swap_log_ratio(g2: tuple[float, float], g4: tuple[float, float], t2: tuple[float, float],
                   t4: tuple[float, float]) -> float:  # fmt: skip
    """Log of the ratio of exp(-S) after and before exchanging two rungs' configurations.

    For rungs a, b: (g2_a - g2_b)(T2_a - T2_b) + (g4_a - g4_b)(T4_a - T4_b);
    accepting the exchange with probability min(1, exp(x)) keeps the product
    of the rungs' weights invariant.

    Parameters
    ----------
    g2, g4 : tuple of float
        The couplings of rungs a and b.
    t2, t4 : tuple of float
        Tr D^2 and Tr D^4 of the configurations at rungs a and b.

    Returns
    -------
    float
        The log of the ratio, x.

    See Also
    --------
    mvl.run_tempering : The run that exchanges.

    Examples
    --------
    >>> from mvl.tempering import swap_log_ratio
    >>> swap_log_ratio((-3.0, -2.0), (1.0, 1.0), (40.0, 30.0), (200.0, 150.0))
    -10.0
    """
    return (g2[0] - g2[1]) * (t2[0] - t2[1]) + (g4[0] - g4[1]) * (t4[0] - t4[1])


def flavour_log_ratio(flavours: tuple[int, int], log_det: tuple[float, float]) -> float:
    """What a ladder in the number of flavours adds to :func:`swap_log_ratio`.

    With ``S_r(x) = g2_r Tr D^2 + g4_r Tr D^4 - k_r log|det' D|`` the log of the
    ratio of the rungs' weights after and before exchanging configurations x
    (at a) and y (at b) is -[S_a(y) + S_b(x) - S_a(x) - S_b(y)]; its part in
    k is (k_b - k_a)(L_a - L_b), L_a = ``log|det' D|`` of x. Nothing for equal k
    (also where both configurations sit at a zero of det' D); minus infinity
    when the exchange takes a configuration at a zero to a rung with more
    flavours, whose weight vanishes there.

    Parameters
    ----------
    flavours : tuple of int
        The numbers of flavours k_a and k_b of the two rungs.
    log_det : tuple of float
        The ``log|det' D|`` of the configurations at rungs a and b (-inf at a zero).

    Returns
    -------
    float
        The term (k_b - k_a)(L_a - L_b).

    See Also
    --------
    swap_log_ratio : The part in g2 and g4.

    Examples
    --------
    >>> from mvl.tempering import flavour_log_ratio
    >>> flavour_log_ratio((0, 2), (3.0, 1.0))
    4.0
    """
    k_a, k_b = flavours
    if k_a == k_b:
        return 0.0
    term = (k_b - k_a) * (log_det[0] - log_det[1])
    return -math.inf if math.isnan(term) else term


def moved_ladder(ladder: list[float], tried: list[int], made: list[int]) -> list[float]:
    """The ladder after one tuning block: feedback towards equal exchange
    acceptance A_k of all neighbouring pairs. Each gap grows by the factor
    exp(LADDER_GAIN (A_k - mean A)), the gaps are rescaled to the span, and
    the end rungs stay; unchanged while a pair has not been tried."""
    if min(tried) == 0:
        return ladder
    acceptance = np.array(made) / np.array(tried)
    gaps = np.diff(ladder)
    gaps = gaps * np.exp(LADDER_GAIN * (acceptance - acceptance.mean()))
    gaps *= (ladder[-1] - ladder[0]) / gaps.sum()
    inner = ladder[0] + np.cumsum(gaps)[:-1]
    return [ladder[0], *map(float, inner), ladder[-1]]
