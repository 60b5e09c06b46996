"""Ensemble d_s: a few probes per configuration against exact spectra, at equal final error.

    .venv/bin/python bench/stochastic_spectra.py [--configurations 200] [--probes 2] [--large 64]
        [--large-configurations 200] [--exact-large 0] [--types '1,3;2,0'] [--sizes 10 20 30]
        [--grid-end 3000 | --grid-end infrared]

For (1, 3) and (2, 0) at N = 10, 20, 30 the same configurations (Gaussian
random operators, mvl._engine.randomize with seeds 0, 1, ...: sampling a
chain at N = 30 costs far more than either measurement) go through both
paths: the exact spectrum (dirac.get_eigenvalues(), the structured path)
into mvl.spectral.accumulators.HeatKernelAccumulator, and --probes probes
per configuration into mvl.spectral.stochastic.StochasticHeatKernel. At
N = --large the stochastic path runs on --large-configurations and the
exact one on the first --exact-large of them (its cost per configuration;
with fewer than two its error is not known and no speed-up is printed).

The grid: 13 scales from 0.1/lambda_max^2 to --grid-end/lambda_max^2
(lambda_max^2 of configuration 0, from 40 Lanczos steps on D), or with
--grid-end infrared to the infrared scale 1/lambda_low^2 of configuration 0
(the far end of the plateau region; exact spectrum, at N = --large a pilot
probe run). A polynomial of degree m in D^2 resolves e^(-t x) for
t lambda_max^2 up to about m^2, so the grid's end sets the Lanczos steps:
about 100 for 3000, and about lambda_max/lambda_low for the infrared end.

Equal final error: over C configurations the error of d_s falls as
sigma/sqrt(C), sigma^2 the variance per configuration (for the stochastic
path ensemble plus probe variance over the probes). Reaching an error e
costs C = sigma^2/e^2 configurations, so the time at equal final error is
proportional to (time per configuration) x (error over the same C)^2 and
the speed-up is (t_exact err_exact^2) / (t_stoch err_stoch^2), printed at
three scales: the grid's first point, its geometric middle and its end.
The errors are also given as they would be over 200 configurations,
err_C sqrt(C/200).
"""

from __future__ import annotations

import argparse
import time
import warnings

import numpy as np

import _mvl
from mvl import _engine
from mvl.analysis import ShortChainWarning
from mvl.spectral.accumulators import HeatKernelAccumulator, lowest_nonzero_square
from mvl.spectral.stochastic import StochasticHeatKernel, heat_kernel_probe_samples, largest_square

SIZES = [10, 20, 30]
GRID_POINTS = 13
SHOWN = (0, GRID_POINTS // 2, GRID_POINTS - 1)
REFERENCE_CONFIGURATIONS = 200


def operator(p: int, q: int, n: int, seed: int) -> _mvl.DiracOperator:
    dirac = _mvl.DiracOperator(p, q, n)
    _engine.randomize(dirac, seed)
    return dirac


def grid_from_squares(largest: float, lowest: float) -> np.ndarray:
    return np.geomspace(0.1 / largest, 1.0 / lowest, GRID_POINTS)


def fixed_grid(dirac: _mvl.DiracOperator, end: float) -> np.ndarray:
    return np.geomspace(0.1, end, GRID_POINTS) / largest_square(dirac, np.random.default_rng(0))


def exact_grid(dirac: _mvl.DiracOperator) -> np.ndarray:
    lam2 = np.square(dirac.get_eigenvalues()[:, 0])
    return grid_from_squares(float(lam2.max()), lowest_nonzero_square(lam2))


def pilot_grid(dirac: _mvl.DiracOperator) -> np.ndarray:
    """The Ritz values of two probes run on a grid far beyond any plateau."""
    largest = largest_square(dirac, np.random.default_rng(0))
    samples = heat_kernel_probe_samples(dirac, np.geomspace(0.1 / largest, 1e6 / largest, 8),
                                        np.random.default_rng(1), probes=2)  # fmt: skip
    return grid_from_squares(samples.largest_square, samples.lowest_nonzero_square)


def timed_stochastic(operators, t: np.ndarray, probes: int) -> tuple[float, StochasticHeatKernel]:
    accumulator = StochasticHeatKernel(t, probes=probes, seed=7)
    seconds = 0.0
    for dirac in operators:
        begin = time.perf_counter()
        accumulator.add_operator(dirac)
        seconds += time.perf_counter() - begin
    return seconds, accumulator


def timed_exact(operators, t: np.ndarray) -> tuple[float, HeatKernelAccumulator]:
    accumulator = HeatKernelAccumulator(t)
    seconds = 0.0
    for dirac in operators:
        begin = time.perf_counter()
        accumulator.add(dirac.get_eigenvalues()[:, 0])
        seconds += time.perf_counter() - begin
    return seconds, accumulator


def errors_at_reference(curve, count: int) -> str:
    scaled = curve.error[list(SHOWN)] * np.sqrt(count / REFERENCE_CONFIGURATIONS)
    return " ".join(f"{e:.4f}" for e in scaled)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--configurations", type=int, default=200)
    parser.add_argument("--probes", type=int, default=2)
    parser.add_argument("--large", type=int, default=64, help="0: no stochastic-only row")
    parser.add_argument("--large-configurations", type=int, default=200)
    parser.add_argument("--exact-large", type=int, default=0, help="exact spectra at N = --large (slow)")
    parser.add_argument("--grid-end", default="3000", help="t lambda_max^2 at the grid's end, or 'infrared'")
    parser.add_argument("--types", default="1,3;2,0", help="types as p,q separated by ';'")
    parser.add_argument("--sizes", type=int, nargs="*", default=SIZES, help="N of both paths")
    args = parser.parse_args()
    # The configurations are independent draws: no autocorrelation to bin over.
    warnings.simplefilter("ignore", ShortChainWarning)
    print(f"{args.probes} probes per configuration; seconds per configuration; d_s errors scaled to "
          f"{REFERENCE_CONFIGURATIONS} configurations at t = first, middle, last grid point")  # fmt: skip
    print(f"{'type':<8}{'N':>4}{'C':>5}{'exact s':>10}{'stoch s':>10}{'steps':>7}{'t_end*lmax2':>13}"
          f"  {'d_s exact err':<22}{'d_s stoch err':<22}{'speed-up at equal error':<24}{'max |dev|/err':>14}")
    types = [tuple(int(v) for v in pair.split(",")) for pair in args.types.split(";")]
    for p, q in types:
        for n in args.sizes + ([args.large] if args.large else []):
            large = n == args.large
            count = args.large_configurations if large else args.configurations
            operators = (operator(p, q, n, seed) for seed in range(count))
            first = operator(p, q, n, 0)
            if args.grid_end != "infrared":
                t = fixed_grid(first, float(args.grid_end))
            else:
                t = pilot_grid(first) if large else exact_grid(first)
            stoch_seconds, stochastic = timed_stochastic(operators, t, args.probes)
            d_s = stochastic.result()[0]
            head = f"({p}, {q}){'':<2}{n:>4}{count:>5}"
            steps = int(np.max(stochastic.lanczos_steps))
            span = f"{t[-1] / t[0] * 0.1:>13.3g}"
            exact_count = min(args.exact_large, count) if large else count
            if exact_count == 0:
                print(head + f"{'-':>10}{stoch_seconds / count:>10.2f}{steps:>7}{span}  {'-':<22}"
                      f"{errors_at_reference(d_s, count):<22}")  # fmt: skip
                continue
            exact_seconds, exact = timed_exact((operator(p, q, n, seed) for seed in range(exact_count)), t)
            if exact_count < 2:
                print(head + f"{exact_seconds:>10.2f}{stoch_seconds / count:>10.2f}{steps:>7}{span}  {'-':<22}"
                      f"{errors_at_reference(d_s, count):<22}")  # fmt: skip
                continue
            exact_d_s = exact.result()[0]
            # Per configuration, then at equal error over any common number of configurations.
            speedup = (exact_seconds / exact_count * exact_d_s.error**2 * exact_count) / (
                stoch_seconds / count * d_s.error**2 * count
            )
            deviation = np.max(np.abs(d_s.value - exact_d_s.value) / np.hypot(d_s.error, exact_d_s.error))
            print(head + f"{exact_seconds / exact_count:>10.2f}{stoch_seconds / count:>10.2f}{steps:>7}{span}  "
                  f"{errors_at_reference(exact_d_s, exact_count):<22}{errors_at_reference(d_s, count):<22}"
                  f"{' '.join(f'{s:.2g}' for s in speedup[list(SHOWN)]):<24}{deviation:>14.2f}")  # fmt: skip


if __name__ == "__main__":
    main()
