"""Time per configuration: stochastic heat kernel against the exact spectrum.

    .venv/bin/python bench/stochastic_spectra.py [--rtol 0.05] [--large 64]

For (1, 3) and (2, 0) at N = 10, 20, 30 this times, on one Gaussian random
operator (mvl._engine.randomize, seed 1), the exact spectrum
(dirac.get_eigenvalues(), the structured path) and
mvl.spectral.heat_kernel_trace on a grid of 13 scales from 1/lambda_max^2
to 10^3/lambda_max^2 (lambda_max^2 from 40 Lanczos steps on D^2), at the
given rtol; then the stochastic path alone at N = --large. It prints the
wall times, their ratio, the probes and Lanczos steps used, the largest
error of d_s, and for the exact cases the largest deviation of d_s from
the exact value in units of its error, and lambda_max^2 / lambda_low^2,
the far end of the plateau region in units of the grid's start.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import _mvl
from mvl import _engine, spectral

TYPES = [(1, 3), (2, 0)]
SIZES = [10, 20, 30]


def grid(dirac: _mvl.DiracOperator) -> np.ndarray:
    p, q = dirac.get_type()
    n = dirac.get_matrix_dimension()
    side = 2 ** ((p + q) // 2) * n * n
    start = np.exp(2j * np.pi * np.random.default_rng(0).random((side, 1)))
    largest = float(_engine.ritz_values(dirac, start, min(40, side), squared=True)[0].max())
    return np.geomspace(1.0 / largest, 1e3 / largest, 13)


def stochastic(dirac: _mvl.DiracOperator, t: np.ndarray, rtol: float) -> tuple[float, spectral.HeatKernelTrace]:
    begin = time.perf_counter()
    result = spectral.heat_kernel_trace(dirac, t, rtol=rtol, seed=2)
    return time.perf_counter() - begin, result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rtol", type=float, default=0.05)
    parser.add_argument("--large", type=int, default=64)
    args = parser.parse_args()
    print(f"rtol = {args.rtol}; times are wall seconds per configuration")
    header = f"{'type':<8}{'N':>4}{'exact s':>10}{'stoch s':>10}{'ratio':>8}{'probes':>8}{'steps':>7}"
    print(header + f"{'max d_s err':>13}{'max |dev|/err':>15}{'lmax2/llow2':>13}")
    for p, q in TYPES:
        for n in SIZES + [args.large]:
            dirac = _mvl.DiracOperator(p, q, n)
            _engine.randomize(dirac, 1)
            t = grid(dirac)
            seconds, result = stochastic(dirac, t, args.rtol)
            line = f"({p}, {q}){'':<2}{n:>4}"
            tail = f"{result.probes:>8}{result.lanczos_steps:>7}{result.spectral_dimension_error.max():>13.4f}"
            if n == args.large:
                print(line + f"{'-':>10}{seconds:>10.2f}{'-':>8}" + tail)
                continue
            begin = time.perf_counter()
            lam2 = np.square(dirac.get_eigenvalues()[:, 0])
            exact_seconds = time.perf_counter() - begin
            weights = np.exp(-np.outer(t, lam2))
            exact_ds = 2 * t * (weights @ lam2) / weights.sum(axis=1)
            deviation = np.abs(result.spectral_dimension - exact_ds) / result.spectral_dimension_error
            low = lam2[lam2 > 1e-12 * lam2.max()].min()
            print(line + f"{exact_seconds:>10.2f}{seconds:>10.2f}{exact_seconds / seconds:>8.2f}" + tail
                  + f"{deviation.max():>15.2f}{lam2.max() / low:>13.3g}")


if __name__ == "__main__":
    main()
