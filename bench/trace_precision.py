"""Precision of the closed traces over a long chain with a free L-type trace.

    .venv/bin/python bench/trace_precision.py [--proposals 1e8]

Type (1, 1), N = 3: M_1 is of L-type, so its trace does not enter D and the
sampler's diagonal proposals walk it freely. The sampler removes it once it
has drifted far (kTraceDriftLimit); without that, the closed formula for
Tr D^4 loses precision like eps (tr M_1 / N)^4. Every 10^7 proposals this
prints the relative difference between Tr D^4 from the closed formula and
the sum of lambda^4 over the spectrum of the explicit D, and tr M_1 / N.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import _mvl
from mvl import _engine, proposals_per_sweep


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--proposals", type=float, default=1e8)
    parser.add_argument("--g2", type=float, default=-1.0)
    parser.add_argument("--scale", type=float, default=0.8)
    args = parser.parse_args()
    dirac = _mvl.DiracOperator(1, 1, 3)
    spp = proposals_per_sweep(1, 1, 3)
    per_call = int(1e7 // spp)
    sampler = _mvl.Metropolis(args.g2, 1.0, args.scale, per_call, 2024)
    worst, drift, made, started = 0.0, 0.0, 0, time.perf_counter()
    while made < args.proposals:
        rate = _engine.update(sampler, dirac)
        made += per_call * spp
        lam = dirac.get_eigenvalues()[:, 0]
        exact = float(np.sum(lam**4))
        closed = _mvl.Action(0.0, 1.0).calculate_s(dirac)
        error = abs(closed - exact) / exact
        shift = float(np.trace(_engine.get_matrices(dirac)[1]).real) / 3
        worst, drift = max(worst, error), max(drift, abs(shift))
        print(f"{made:.2e} proposals  acceptance {rate:.3f}  |Tr D^4 - sum lambda^4| / Tr D^4 = {error:.1e}  "
              f"tr M_L / N = {shift:+.3f}  {time.perf_counter() - started:.0f} s", flush=True)  # fmt: skip
    print(f"largest relative error of Tr D^4 over {made:.2e} proposals: {worst:.1e}; largest |tr M_L / N|: {drift:.2f}")


if __name__ == "__main__":
    main()
