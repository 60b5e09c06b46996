"""Large-N saddle points of the type (1, 0) model and where its ground state changes.

For type (1, 0) the one random matrix H is H-type: D = H (x) 1 + 1 (x) H^T,
whose eigenvalues are h_i + h_j over the eigenvalues h of H. Summing powers
of h_i + h_j over i, j, with m_k = tr H^k / N,

    Tr D^2 = N^2 (2 m_2 + 2 m_1^2),
    Tr D^4 = N^2 (2 m_4 + 8 m_1 m_3 + 6 m_2^2),

so with h of order 1 the action is N^2 s(m) with

    s = 2 g2 m_2 + 2 g4 m_4 + 2 g2 m_1^2 + 8 g4 m_1 m_3 + 6 g4 m_2^2,

of the same order as the Vandermonde term -sum_{i != j} log|h_i - h_j| of
the Hermitian measure. At large N the eigenvalue density minimises

    F[rho] = s(m[rho]) - int int log|x - y| rho(x) rho(y) dx dy.

Two families of stationary densities matter. The symmetric one
(rho(-x) = rho(x), so m_1 = m_3 = 0) is the saddle point of type (0, 1):
one cut, splitting in two at g2 = -4 sqrt(2 g4). The broken one has m_1 != 0:
the double-trace terms 2 g2 m_1^2 + 8 g4 m_1 m_3 reward a density on one side,
where every eigenvalue h_i + h_j of D sits near the same minimum of
g2 x^2 + g4 x^4 (a symmetric density spreads them over both signs and 0).
The lowest broken density keeps a small minority cut on the other side; the
one-cut broken density lies higher.

Both are found as minima of the discrete energy of M eigenvalues,

    E_M(h) = M^2 s(m(h)) - sum_{i != j} log|h_i - h_j|,  m_k(h) = sum_i h_i^k / M,

by damped Newton steps with the exact gradient and Hessian; the symmetric
family is kept symmetric by symmetrising each iterate, the broken one is
minimised from every filling of two cuts (:func:`broken_saddle`). E_M / M^2 tends to
F with corrections of order log(M) / M that are the same for both phases to
leading order, so the crossing coupling g2_c(M) of the two energies is
extrapolated linearly in 1/M.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

Array = npt.NDArray[np.float64]


def traces_from_eigenvalues(h: Array) -> tuple[float, float]:
    """Tr D^2 and Tr D^4 of type (1, 0) from the eigenvalues of H, by the closed forms above."""
    n = len(h)
    t1, t2, t3, t4 = (float(np.sum(h**k)) for k in (1, 2, 3, 4))
    return 2 * n * t2 + 2 * t1**2, 2 * n * t4 + 8 * t1 * t3 + 6 * t2**2


def _moments(h: Array) -> Array:
    return np.array([np.mean(h**k) for k in range(5)])


def _action_derivatives(m: Array, g2: float, g4: float) -> tuple[float, Array, Array]:
    """s, ds/dm_k and d^2 s/dm_k dm_l (indices k = 0 .. 4, m_0 = 1 unused)."""
    s = 2 * g2 * m[2] + 2 * g4 * m[4] + 2 * g2 * m[1] ** 2 + 8 * g4 * m[1] * m[3] + 6 * g4 * m[2] ** 2
    first = np.array([0.0, 4 * g2 * m[1] + 8 * g4 * m[3], 2 * g2 + 12 * g4 * m[2], 8 * g4 * m[1], 2 * g4])
    second = np.zeros((5, 5))
    second[1, 1], second[2, 2] = 4 * g2, 12 * g4
    second[1, 3] = second[3, 1] = 8 * g4
    return s, first, second


def energy(h: Array, g2: float, g4: float) -> float:
    """E_M(h) / M^2; infinite when two eigenvalues coincide."""
    m = len(h)
    gaps = np.abs(h[:, None] - h[None, :])[~np.eye(m, dtype=bool)]
    if np.any(gaps == 0.0):
        return math.inf
    return _action_derivatives(_moments(h), g2, g4)[0] - float(np.sum(np.log(gaps))) / m**2


def _gradient_hessian(h: Array, g2: float, g4: float) -> tuple[Array, Array]:
    """Gradient and Hessian of E_M(h) (not divided by M^2)."""
    m = len(h)
    _, first, second = _action_derivatives(_moments(h), g2, g4)
    powers = np.array([h**k for k in range(5)])  # powers[k] = h^k
    jac = np.array([k * powers[k - 1] if k else np.zeros(m) for k in range(5)])  # d(M m_k)/dh_i
    # E = M^2 s(m): the gradient is M sum_k s_k k h^(k-1), the Hessian
    # M diag(sum_k s_k k (k-1) h^(k-2)) + sum_kl s_kl (k h_i^(k-1)) (l h_j^(l-1)).
    gradient = m * (first @ jac)
    curvature = m * sum(first[k] * k * (k - 1) * powers[k - 2] for k in range(2, 5))
    hessian = jac.T @ second @ jac + np.diag(curvature)
    difference = h[:, None] - h[None, :]
    np.fill_diagonal(difference, 1.0)
    inverse = 1.0 / difference
    np.fill_diagonal(inverse, 0.0)
    gradient = gradient - 2 * inverse.sum(axis=1)
    coulomb = -2 * inverse**2
    np.fill_diagonal(coulomb, -coulomb.sum(axis=1))
    return gradient, hessian + coulomb


def minimise(h: Array, g2: float, g4: float, *, symmetric: bool = False, tolerance: float = 1e-9,
             max_steps: int = 100) -> Array:  # fmt: skip
    """A local minimum of E_M near ``h`` by Newton steps (the Hessian shifted
    to positive definiteness where Cholesky fails), halved until the energy drops."""
    h = np.sort(h)
    current = energy(h, g2, g4)
    identity = np.eye(len(h))
    for _ in range(max_steps):
        gradient, hessian = _gradient_hessian(h, g2, g4)
        if np.max(np.abs(gradient)) < tolerance * len(h):
            break
        shift = 0.0
        while True:
            try:
                factor = np.linalg.cholesky(hessian + shift * identity)
                break
            except np.linalg.LinAlgError:
                shift = max(2 * shift, 1e-3 * float(np.max(np.abs(np.diag(hessian)))))
        step = -np.linalg.solve(factor.T, np.linalg.solve(factor, gradient))
        length = 1.0
        while length > 1e-12:
            trial = h + length * step
            if symmetric:
                trial = 0.5 * (trial - trial[::-1])
            value = energy(trial, g2, g4)
            if value <= current and np.all(np.diff(trial) > 0):
                break
            length /= 2
        else:
            break
        h, current = trial, value
    return h


@dataclass(frozen=True)
class Saddle:
    """One stationary density, as M eigenvalues, with its energy and moments."""

    h: Array
    energy: float  # E_M / M^2

    @property
    def trace_d2(self) -> float:
        """Tr D^2 / N^2 = 2 m_2 + 2 m_1^2."""
        m = _moments(self.h)
        return 2 * m[2] + 2 * m[1] ** 2

    @property
    def m1(self) -> float:
        return float(np.mean(self.h))


def semicircle(m: int, radius: float, centre: float = 0.0) -> Array:
    """M points at the quantiles of a semicircle, a starting guess."""
    x = np.linspace(-1.0, 1.0, 4001)
    cdf = 0.5 + (x * np.sqrt(1.0 - x * x) + np.arcsin(x)) / math.pi
    return centre + radius * np.interp((np.arange(m) + 0.5) / m, cdf, x)


def symmetric_saddle(m: int, g2: float, g4: float) -> Saddle:
    h = minimise(semicircle(m, 1.5), g2, g4, symmetric=True)
    return Saddle(h, energy(h, g2, g4))


def symmetric_is_stable(m: int, g2: float, g4: float) -> bool:
    """Whether the symmetric saddle point is a local minimum among all
    configurations (its Hessian positive definite), not only symmetric ones."""
    saddle = symmetric_saddle(m, g2, g4)
    return bool(np.linalg.eigvalsh(_gradient_hessian(saddle.h, g2, g4)[1])[0] > 0)


def _filled(m: int, right: int, g2: float, g4: float) -> Saddle:
    """The minimum reached from ``right`` eigenvalues in a cut at +0.7 and
    the rest in a cut at -0.7."""
    cuts = [semicircle(n, 0.5, centre) for n, centre in ((m - right, -0.7), (right, 0.7)) if n]
    h = minimise(np.concatenate(cuts), g2, g4)
    return Saddle(h, energy(h, g2, g4))


def broken_saddle(m: int, g2: float, g4: float) -> Saddle:
    """The lowest minimum with m_1 > 0 over the filling of the two cuts.

    Descent does not move eigenvalues across the barrier between two wells
    of the effective potential, so each start from a given filling ends in
    its own minimum: one cut (all eigenvalues on one side) or two cuts with
    a minority on the other side. Fillings from 80 % to 100 % on the right
    are tried in steps of M/50, then the best is refined one eigenvalue at
    a time. Falls back to the symmetric minimum (m_1 = 0) where no broken
    one exists (every start falls back to it).
    """
    step = max(1, m // 50)
    tried = {right: _filled(m, right, g2, g4) for right in range(m, int(0.8 * m) - 1, -step)}
    broken = [right for right in tried if _broken_exists(tried[right])]
    if not broken:
        return tried[m]
    best = min(broken, key=lambda right: tried[right].energy)
    for direction in (1, -1):
        right = best + direction
        while int(0.5 * m) < right <= m:
            tried[right] = tried.get(right) or _filled(m, right, g2, g4)
            if not _broken_exists(tried[right]) or tried[right].energy >= tried[best].energy:
                break
            best, right = right, right + direction
    return tried[best]


def _broken_exists(saddle: Saddle) -> bool:
    return abs(saddle.m1) > 1e-3


def bisect(condition: Callable[[float], bool], low: float, high: float, tolerance: float = 1e-4) -> float:
    """The g2 between ``low`` (condition true) and ``high`` (false) where it changes."""
    while high - low > tolerance:
        middle = 0.5 * (low + high)
        low, high = (middle, high) if condition(middle) else (low, middle)
    return 0.5 * (low + high)


def crossing(m: int, g4: float, low: float, high: float, tolerance: float = 1e-5) -> float:
    """g2 where the broken minimum's energy drops below the symmetric one's,
    bracketed by ``low`` < ``high`` (at ``low`` the broken one is lower)."""

    def broken_lower(g2: float) -> bool:
        brk = broken_saddle(m, g2, g4)
        return _broken_exists(brk) and brk.energy < symmetric_saddle(m, g2, g4).energy

    if not broken_lower(low) or broken_lower(high):
        raise ValueError(f"no crossing in [{low}, {high}] at M = {m}")
    return bisect(broken_lower, low, high, tolerance)


def spinodals(m: int, g4: float) -> dict[str, float]:
    """Where the broken minimum stops existing (towards larger g2) and where
    the symmetric one stops being a minimum (towards smaller g2)."""
    return {
        "broken_exists_below": bisect(lambda g2: _broken_exists(broken_saddle(m, g2, g4)), -3.3, -2.5),
        "symmetric_unstable_below": bisect(lambda g2: not symmetric_is_stable(m, g2, g4), -3.6, -2.9),
    }


def branches(m: int, g4: float, g2_values: Array) -> dict[str, list[float | None]]:
    """Tr D^2 / N^2, E_M / M^2 and the filling of the right cut of both
    minima along ``g2_values`` (None where no broken minimum exists)."""
    out: dict[str, list[float | None]] = {name: [] for name in ("g2", "symmetric_trace_d2", "symmetric_energy",
                                                                "broken_trace_d2", "broken_energy", "broken_filling")}  # fmt: skip
    for g2 in map(float, g2_values):
        sym, brk = symmetric_saddle(m, g2, g4), broken_saddle(m, g2, g4)
        exists = _broken_exists(brk)
        out["g2"].append(g2)
        out["symmetric_trace_d2"].append(sym.trace_d2)
        out["symmetric_energy"].append(sym.energy)
        out["broken_trace_d2"].append(brk.trace_d2 if exists else None)
        out["broken_energy"].append(brk.energy if exists else None)
        out["broken_filling"].append(float(np.mean(brk.h > 0)) if exists else None)
    return out
