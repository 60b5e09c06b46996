"""The condensate in each phase of type (1, 3) at coexistence, from canonical chains.

    .venv/bin/python examples/condensate_phases.py --dim 24 --g2 -3.66277 --seed 1 -o phases_N24.h5
    .venv/bin/python examples/condensate_phases.py --report phases_N*.h5

At large N both phases of the first-order transition are metastable near
the equal-height point: an HMC chain from the identity (every M_k = 1, so
c = (1, 1), condensed) stays in the ordered phase and one from Gaussian
random matrices (c near 0) in the disordered one, for longer than the run.
Each chain is one phase's canonical ensemble conditioned to its side of
the barrier; the jump of m = |c| at coexistence is the difference of their
means. A chain that tunnels shows it in its series (two levels of
Tr D^2 / N^2) and is reported as such, not as a phase.
"""

from __future__ import annotations

import argparse
import math
from pathlib import Path

import numpy as np

import mvl
from mvl.analysis import format_with_error as fmt

# Tr D^2 / N^2 between the two phases of (1, 3) near coexistence (about 5.2 and 6.5).
PHASE_SPLIT = 5.85


def run(args: argparse.Namespace) -> None:
    chains = [mvl.run_chain(1, 3, args.dim, args.g2, 1.0, sampler="hmc", thermalization=args.thermalization,
                            sweeps=args.sweeps, measure_every=args.measure_every, tune=True, start=start,
                            seed=args.seed + k, progress=False)
              for k, start in enumerate(("identity", "random"))]  # fmt: skip
    for k, chain in enumerate(chains):
        mvl.save(chain, f"{args.output[:-3]}_{chain.parameters.start}.h5")


def report(paths: list[Path]) -> None:
    by_size: dict[tuple[int, float], dict[str, list[mvl.analysis.Estimate]]] = {}
    for path in sorted(paths):
        chain = mvl.load(path)
        par = chain.parameters
        level = chain.trace_d2 / par.dim**2
        ordered = level > PHASE_SPLIT
        m = chain.estimate("condensate")
        print(f"{path.name}: N = {par.dim}, g2 = {par.g2:g}, start {par.start}: Tr D^2/N^2 {level.mean():.3f} "
              f"(ordered at {ordered.mean():.0%} of {chain.measurements} measurements), m {fmt(m.mean, m.error)} "
              f"(tau_int {m.tau_int:.1f}), U {fmt(*_pair(chain.estimate('binder_cumulant')))}")  # fmt: skip
        if 0.0 < ordered.mean() < 1.0:
            print("   tunnelled: not one phase, left out of the jump")
            continue
        by_size.setdefault((par.dim, par.g2), {}).setdefault("ordered" if ordered[0] else "disordered", []).append(m)
    for (dim, g2), phases in sorted(by_size.items()):
        if set(phases) != {"ordered", "disordered"}:
            print(f"N = {dim}: only the {' and '.join(phases)} phase sampled: no jump")
            continue
        means = {name: _weighted(values) for name, values in phases.items()}
        jump = means["ordered"][0] - means["disordered"][0]
        error = math.hypot(means["ordered"][1], means["disordered"][1])
        print(f"N = {dim}, g2 = {g2:g}: m ordered {fmt(*means['ordered'])}, disordered {fmt(*means['disordered'])}, "
              f"jump {fmt(jump, error)}")  # fmt: skip


def _pair(e: mvl.Estimate) -> tuple[float, float]:
    return e.mean, e.error


def _weighted(values: list[mvl.Estimate]) -> tuple[float, float]:
    w = np.array([1 / v.error**2 for v in values])
    return float(np.sum(w * [v.mean for v in values]) / w.sum()), float(1 / math.sqrt(w.sum()))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--report", nargs="+", type=Path)
    parser.add_argument("--dim", type=int)
    parser.add_argument("--g2", type=float)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--thermalization", type=int, default=3000)
    parser.add_argument("--sweeps", type=int, default=30_000)
    parser.add_argument("--measure-every", type=int, default=10)
    parser.add_argument("-o", "--output")
    args = parser.parse_args()
    if args.report:
        report(args.report)
    else:
        run(args)


if __name__ == "__main__":
    main()
