"""An eigenvalue Monte Carlo of types (1, 0) and (0, 1) with k flavours of
fermions, independent of the library: a reference for its fermionic chains.

Both types have one matrix M with eigenvalues l_1 .. l_N, and D acts on
N x N matrices as

* (1, 0): D = {H, .}, eigenvalues l_i + l_j (all N^2 pairs, none zero
  structurally);
* (0, 1): D = [L, .], eigenvalues l_i - l_j, of which the N with i = j are
  zero for every L (the commutant of L).

Diagonalising M = U diag(l) U^H, the Hermitian measure dM gives the
Vandermonde factor prod_(i<j) (l_i - l_j)^2, and the weight
exp(-S) |det' D|^k becomes, in the eigenvalues alone,

    prod_(i<j) (l_i - l_j)^2  prod_(mu != 0) |mu|^k  exp(-g2 sum mu^2 - g4 sum mu^4),

mu running over the eigenvalues of D that are not structurally zero. For
(0, 1) that is prod_(i<j) |l_i - l_j|^(2 + 2k) exp(-S): a beta-ensemble with
beta = 2 + 2k, invariant under shifting every l (L is traceless in the
library; the shift moves no mu).

The walkers are independent, so the scatter of their means is an honest
error. A reflection l_i -> -l_i (a symmetric proposal) moves (1, 0) across
the zeros of det D between sectors of a fixed number of negative l; with
``sector`` given, moves out of that sector are rejected instead, which
samples the weight restricted to it.
"""

import numpy as np

TYPES = {(1, 0): 1.0, (0, 1): -1.0}  # l_i + sign l_j


def dirac_eigenvalues(pq, lam):
    """The eigenvalues mu_ij = l_i +- l_j of D, shape (walkers, N, N)."""
    return lam[:, :, None] + TYPES[pq] * lam[:, None, :]


def log_weight(pq, lam, g2, g4, k):
    mu = dirac_eigenvalues(pq, lam)
    dim = lam.shape[1]
    upper = np.triu_indices(dim, 1)
    vandermonde = 2 * np.log(np.abs((lam[:, :, None] - lam[:, None, :])[:, upper[0], upper[1]])).sum(1)
    kept = mu if pq == (1, 0) else mu[:, ~np.eye(dim, dtype=bool)]  # leave out the structural zeros
    return vandermonde + k * np.log(np.abs(kept)).reshape(len(lam), -1).sum(1) - (g2 * mu**2 + g4 * mu**4).sum((1, 2))


def sample(pq, dim, g2, g4, k, *, walkers, thermalization, sweeps, width, seed, sector=None):
    """Tr D^2, Tr D^4, Tr M / N and the number of negative l after every
    sweep: an array of shape (4, sweeps, walkers).

    A sweep proposes a uniform step of half-width ``width`` to each l_i in
    turn, then (for (1, 0) without ``sector``) a reflection of each l_i.
    ``sector``: keep every walker at that number of negative l (type (1, 0)).
    """
    rng = np.random.default_rng(seed)
    lam = np.abs(rng.normal(0.0, 0.5, size=(walkers, dim)))
    if sector is not None:
        lam[:, :sector] *= -1.0
    current = log_weight(pq, lam, g2, g4, k)
    reflect = pq == (1, 0) and sector is None
    series = np.zeros((4, sweeps, walkers))
    for sweep in range(thermalization + sweeps):
        for move in ("step", "reflection") if reflect else ("step",):
            for i in range(dim):
                proposal = lam.copy()
                if move == "step":
                    proposal[:, i] += width * (2 * rng.random(walkers) - 1)
                else:
                    proposal[:, i] *= -1.0
                proposed = log_weight(pq, proposal, g2, g4, k)
                accept = np.log(rng.random(walkers)) < proposed - current
                if sector is not None:
                    accept &= np.count_nonzero(proposal < 0.0, axis=1) == sector
                lam[accept], current[accept] = proposal[accept], proposed[accept]
        if sweep >= thermalization:
            mu = dirac_eigenvalues(pq, lam)
            series[:, sweep - thermalization] = ((mu**2).sum((1, 2)), (mu**4).sum((1, 2)), lam.mean(1),
                                                 np.count_nonzero(lam < 0.0, axis=1))  # fmt: skip
    return series


def walker_mean(series):
    """Mean over walkers of each walker's time average, with the standard
    error from their scatter."""
    per_walker = series.mean(0)
    return per_walker.mean(), per_walker.std(ddof=1) / np.sqrt(per_walker.size)


def quadrature(dim, g2, g4, k, *, points, reach):
    """The exact averages of type (1, 0) at small N by the midpoint rule on
    [-reach, reach]^N: <Tr D^2>, <Tr D^4> and the probability of each
    min(n, N - n), n the number of negative l (an array of N // 2 + 1).

    The integrand is the weight above, analytic away from the zeros of its
    factors (and there zero with its first k - 1 derivatives), so the rule
    converges fast with ``points``; its error is checked by halving them.
    Memory and time grow as points^N: meant for N <= 3.
    """
    axis = -reach + (np.arange(points) + 0.5) * (2 * reach / points)
    rest = np.stack(np.meshgrid(*[axis] * (dim - 1), indexing="ij"), -1).reshape(-1, dim - 1)
    total, t2, t4 = 0.0, 0.0, 0.0
    sectors = np.zeros(dim // 2 + 1)
    for first in axis:  # one slice of the grid at a time
        lam = np.column_stack([np.full(len(rest), first), rest])
        with np.errstate(divide="ignore"):  # grid points on a zero of the weight
            weight = np.exp(log_weight((1, 0), lam, g2, g4, k))
        mu = dirac_eigenvalues((1, 0), lam)
        negative = np.count_nonzero(lam < 0.0, axis=1)
        total += weight.sum()
        t2 += weight @ (mu**2).sum((1, 2))
        t4 += weight @ (mu**4).sum((1, 2))
        sectors += np.bincount(np.minimum(negative, dim - negative), weights=weight, minlength=dim // 2 + 1)
    return t2 / total, t4 / total, sectors / total
