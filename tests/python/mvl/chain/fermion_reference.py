"""An independent reference for chains of type (1, 0) with fermions."""

import numpy as np


def eigenvalue_chains(dim, g2, g4, k, walkers, thermalization, sweeps, widths, seed):
    """An independent reference for (1, 0): Metropolis on the eigenvalues
    lambda of M alone, for ``walkers`` independent walkers at once.

    With D = {M, .} of eigenvalues lambda_i + lambda_j and the Vandermonde
    factor of dM, the weight is prod_(i<j) (l_i - l_j)^2 prod_(i,j)
    |l_i + l_j|^k exp(-g2 Tr D^2 - g4 Tr D^4), Tr D^n = sum_(i,j) (l_i + l_j)^n.
    Each sweep moves every eigenvalue once per width in ``widths``, by a step
    uniform in [-width, width] (a wide one jumps across the zeros of det D).
    Returns Tr D^2, Tr D^4 and the number of negative eigenvalues of M,
    (sweeps, walkers) each.
    """
    rng = np.random.default_rng(seed)
    upper = np.triu_indices(dim, 1)

    def log_weight(lam):
        sums = lam[:, :, None] + lam[:, None, :]
        differences = (lam[:, :, None] - lam[:, None, :])[:, upper[0], upper[1]]
        return (2 * np.log(np.abs(differences)).sum(1) + k * np.log(np.abs(sums)).sum((1, 2))
                - g2 * (sums**2).sum((1, 2)) - g4 * (sums**4).sum((1, 2)))  # fmt: skip

    lam = rng.normal(0.0, 0.5, size=(walkers, dim))
    current = log_weight(lam)
    traces = np.zeros((3, sweeps, walkers))
    for sweep in range(thermalization + sweeps):
        for i in range(dim):
            for width in widths:
                proposal = lam.copy()
                proposal[:, i] += width * (2 * rng.random(walkers) - 1)
                proposed = log_weight(proposal)
                accept = np.log(rng.random(walkers)) < proposed - current
                lam[accept], current[accept] = proposal[accept], proposed[accept]
        if sweep >= thermalization:
            sums = lam[:, :, None] + lam[:, None, :]
            traces[:, sweep - thermalization] = (sums**2).sum((1, 2)), (sums**4).sum((1, 2)), (lam < 0).sum(1)
    return traces
