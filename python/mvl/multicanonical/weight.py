"""The multicanonical weight W(Tr D^2) and the Wang-Landau recursion that finds it.

A multicanonical run samples exp(-W(T2) - g4 T4), T2 = Tr D^2, T4 = Tr D^4.
In the canonical ensemble at g2 the distribution of T2 is
P_g2(T2) = n(T2) exp(-g2 T2) / Z, with n(T2) the density of states of T2
weighted by exp(-g4 T4); under W it is n(T2) exp(-W(T2)), flat where
W = ln n + const. A flat distribution over the range of T2 that the
canonical ensembles of a whole interval [g2_a, g2_b] occupy lets one walk
cross the barrier of a first-order transition freely, and every canonical
average in the interval follows by reweighting with exp(W(T2) - g2 T2).

W is tabulated at the centres of K equal bins over [T_low, T_high] and
linear between them; beyond the outer centres it continues linearly with
the canonical slopes of the interval's ends: g2_b (the weaker coupling,
whose ensemble sits at small T2) below, g2_a above. There the walk sees the
canonical tails of the end couplings, so it never runs off, and samples
outside the table keep their exact weight for reweighting.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

__all__ = ["BergRecursion", "WangLandau", "WeightTable", "bin_edges", "flatness", "histogram", "initial_weight"]

Array = npt.NDArray[np.float64]


@dataclass(frozen=True)
class WeightTable:
    r"""The multicanonical weight W(Tr D^2), tabulated and linear between its nodes.

    W at ``values.size`` equally spaced nodes from ``t_first`` to ``t_last``
    (the centres of the bins of the recursion), linear between them and with
    slopes ``slope_below`` / ``slope_above`` beyond the first / last node.
    Called with values of Tr D^2, it returns W there.

    Parameters
    ----------
    t_first, t_last : float
        The first and last node in Tr D^2, finite, ``t_first < t_last``.
    values : array_like
        W at the nodes, at least 2, finite.
    slope_below, slope_above : float
        The slopes of W below the first and above the last node (in a run the
        canonical slopes g2_b and g2_a of the interval's ends).

    Raises
    ------
    ValueError
        When the nodes do not rise, there are fewer than 2 values, or a value
        or slope is not finite.

    See Also
    --------
    mvl.MulticanonicalResult : Its ``weight``, the frozen W of a run.

    Notes
    -----
    Beyond the table the walk sees the canonical tails of the end couplings,
    so it never runs off, and samples outside the table keep their exact
    weight for reweighting:

    .. math::

        W(T) = \begin{cases}
        W_0 + s_\text{below} (T - t_\text{first}), & T < t_\text{first},\\
        \text{linear interpolation of the values}, & t_\text{first} \le T \le t_\text{last},\\
        W_{K-1} + s_\text{above} (T - t_\text{last}), & T > t_\text{last}.
        \end{cases}

    Examples
    --------
    >>> from mvl.multicanonical import WeightTable
    >>> w = WeightTable(0.0, 2.0, [0.0, 1.0, 4.0], slope_below=-1.0,
    ...                 slope_above=2.0)
    >>> w([-1.0, 0.5, 2.0, 3.0]).tolist()
    [1.0, 0.5, 4.0, 6.0]
    """

    t_first: float
    t_last: float
    values: Array
    slope_below: float
    slope_above: float

    def __post_init__(self) -> None:
        values = np.asarray(self.values, dtype=np.float64)
        object.__setattr__(self, "values", values)
        if not (math.isfinite(self.t_first) and math.isfinite(self.t_last) and self.t_first < self.t_last):
            raise ValueError(f"the weight's nodes must run from a lower to a higher T2, got {self.t_first} .. {self.t_last}")
        if values.ndim != 1 or values.size < 2:
            raise ValueError("the weight needs at least 2 nodes")
        if not (np.all(np.isfinite(values)) and math.isfinite(self.slope_below) and math.isfinite(self.slope_above)):
            raise ValueError("the weight's values and slopes must be finite")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, WeightTable):
            return NotImplemented
        ends = (self.t_first, self.t_last, self.slope_below, self.slope_above)
        return ends == (other.t_first, other.t_last, other.slope_below, other.slope_above) and bool(
            np.array_equal(self.values, other.values)
        )

    @property
    def nodes(self) -> Array:
        """The values of Tr D^2 at which W is tabulated.

        The nodes are equally spaced from ``t_first`` to ``t_last``, the centres of
        the bins of the recursion.

        See Also
        --------
        mvl.MulticanonicalResult.histogram_edges : The bins whose centres they are.

        Examples
        --------
        >>> from mvl.multicanonical import WeightTable
        >>> WeightTable(0.0, 2.0, [0.0, 1.0, 4.0], 0.0, 0.0).nodes.tolist()
        [0.0, 1.0, 2.0]
        """
        return np.linspace(self.t_first, self.t_last, self.values.size, dtype=np.float64)

    def __call__(self, t2: npt.ArrayLike) -> Array:
        """W at the given values of Tr D^2."""
        t = np.asarray(t2, dtype=np.float64)
        inside = np.interp(t, self.nodes, self.values)
        below = self.values[0] + self.slope_below * (t - self.t_first)
        above = self.values[-1] + self.slope_above * (t - self.t_last)
        result: Array = np.where(t < self.t_first, below, np.where(t > self.t_last, above, inside))
        return result


def initial_weight(t_low: float, t_high: float, bins: int, g2_a: float, g2_b: float,
                   t_b: float, t_a: float) -> WeightTable:  # fmt: skip
    """A first W on ``bins`` bins of [t_low, t_high]: its slope W' runs
    linearly from g2_b at <T2>_(g2_b) = ``t_b`` to g2_a at <T2>_(g2_a) = ``t_a``.

    The canonical distribution at g2 peaks where d ln n / dT2 = g2, so this
    guess puts the right slope at the peaks of the interval's ends and
    interpolates between them, as a smooth density of states without a
    barrier would need; the recursion then fills the barrier in.
    """
    width = (t_high - t_low) / bins
    nodes = t_low + width * (np.arange(bins) + 0.5)
    span = t_a - t_b if t_a != t_b else 1.0
    slopes = g2_b + (g2_a - g2_b) * np.clip((0.5 * (nodes[1:] + nodes[:-1]) - t_b) / span, 0.0, 1.0)
    values = np.concatenate([[0.0], np.cumsum(slopes * width)])
    return WeightTable(float(nodes[0]), float(nodes[-1]), values, g2_b, g2_a)


def bin_edges(weight: WeightTable) -> Array:
    """The bins of a weight's nodes: the nodes are their centres."""
    width = (weight.t_last - weight.t_first) / (weight.values.size - 1)
    return np.linspace(weight.t_first - width / 2, weight.t_last + width / 2, weight.values.size + 1, dtype=np.float64)


def histogram(weight: WeightTable, t2: npt.ArrayLike) -> npt.NDArray[np.int64]:
    """Counts of the values of Tr D^2 in the bins of the weight's nodes (values outside are not counted)."""
    counts, _ = np.histogram(np.asarray(t2, dtype=np.float64), bins=bin_edges(weight))
    return counts.astype(np.int64)


def flatness(histogram: npt.NDArray[np.int64]) -> float:
    """min / mean of a histogram's bins: 1 for a flat one, 0 when a bin is empty."""
    counts = np.asarray(histogram, dtype=np.float64)
    mean = counts.mean()
    return float(counts.min() / mean) if mean > 0 else 0.0


@dataclass
class WangLandau:
    """The Wang-Landau recursion for W, shared by all walkers.

    Every sample of Tr D^2 that falls in bin k raises W at its centre by the
    modification ln f, so that the walkers are pushed away from where they
    have been; once the histogram of the visits since the last reduction is
    flat (min / mean at least ``flatness``), ln f is halved and the histogram
    starts afresh (F. Wang and D. P. Landau, Phys. Rev. Lett. 86 (2001) 2050).
    W converges to ln n + const, n the density of states of Tr D^2 (weighted
    by exp(-g4 Tr D^4)), to within about sqrt(ln f). Samples outside the
    bins change nothing: beyond them W keeps the canonical slopes.

    The pushing makes the walkers explore the whole range quickly, which a
    recursion that only reweights the bins already visited does slowly when
    a walk across the range takes thousands of sweeps. But W changes while it
    is measured, so a flat histogram of the visits does not show that W is
    right: the run refines it with :class:`BergRecursion`, whose iterations
    sample a fixed W.
    """

    weight: WeightTable
    modification: float
    visits: npt.NDArray[np.int64] = field(default_factory=lambda: np.zeros(0, dtype=np.int64))

    def __post_init__(self) -> None:
        if self.visits.size == 0:
            self.visits = np.zeros(self.bins, dtype=np.int64)

    @property
    def bins(self) -> int:
        return int(self.weight.values.size)

    def visit(self, t2: npt.ArrayLike) -> WeightTable:
        """Raise W by ln f at the bin of every sample; returns the new W."""
        counts = histogram(self.weight, t2)
        self.visits += counts
        values = self.weight.values + self.modification * counts
        old = self.weight
        self.weight = WeightTable(old.t_first, old.t_last, values - values.min(), old.slope_below, old.slope_above)
        return self.weight

    def reduce_if_flat(self, flatness_needed: float) -> bool:
        """Halve ln f and restart the histogram when it is flat enough; True if it was."""
        if flatness(self.visits) < flatness_needed:
            return False
        self.modification /= 2.0
        self.visits = np.zeros(self.bins, dtype=np.int64)
        return True


@dataclass
class BergRecursion:
    """Berg's multicanonical recursion with accumulated statistics.

    With d(k) = W(c_(k+1)) - W(c_k) the steps of W between neighbouring bin
    centres and H(k) the histogram of an iteration, the flat-histogram
    update W -> W + ln H gives d(k) -> d(k) + ln H(k+1) - ln H(k). Berg
    (Comput. Phys. Commun. 153 (2003) 397; J. Stat. Phys. 82 (1996) 323)
    weights it by the statistics behind each step: with
    g(k) = H(k) H(k+1) / (H(k) + H(k+1)) (0 if either is empty),
    accumulated as P(k) += g(k), the step moves by g(k)/P(k) of the
    estimate, so that each iteration's histogram counts by its evidence and
    the steps converge instead of scattering with the last iteration's
    noise. A step with no evidence (an empty bin beside it) stays.
    """

    weight: WeightTable
    evidence: Array = field(default_factory=lambda: np.zeros(0))

    def __post_init__(self) -> None:
        if self.evidence.size == 0:
            self.evidence = np.zeros(self.weight.values.size - 1)

    def update(self, counts: npt.NDArray[np.int64]) -> WeightTable:
        """Fold one iteration's histogram into W; returns the new W."""
        h = np.asarray(counts, dtype=np.float64)
        left, right = h[:-1], h[1:]
        both = (left > 0) & (right > 0)
        g = np.zeros_like(left)
        g[both] = left[both] * right[both] / (left[both] + right[both])
        self.evidence = self.evidence + g
        ratio = np.ones_like(left)
        ratio[both] = right[both] / left[both]
        steps = np.diff(self.weight.values)
        moved = self.evidence > 0
        steps[moved] += g[moved] / self.evidence[moved] * np.log(ratio[moved])
        values = np.concatenate([[0.0], np.cumsum(steps)])
        old = self.weight
        self.weight = WeightTable(old.t_first, old.t_last, values, old.slope_below, old.slope_above)
        return self.weight
