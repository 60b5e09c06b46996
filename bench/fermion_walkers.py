"""The cost of a multicanonical walker with k flavours of fermions.

    .venv/bin/python bench/fermion_walkers.py [--sizes 8 12] [--flavours 0 2] [--seconds 10]

For (1, 3) at each N and k this times the two walkers of
``mvl._engine.Multicanonical`` under a W of slope g2 = -3.7 everywhere (the
canonical weight exp(-S) |det' D|^k) from one equilibrated-size operator:
single-entry sweeps (the determinant ratio from a kept D^{-1}) and HMC
trajectories of 10 leapfrog steps (the force of FermionPotential: D^{-1} at
every step), and for even k the same trajectories with k / 2 pseudofermion
fields (CG on D^2, no dense D), and prints the seconds per sweep and per
trajectory with their ratios to k = 0, the sweeps and trajectories one core
makes in an hour, and the pseudofermion trajectory's seconds with the ratio
dense / pseudofermion.
The round trips of a multicanonical run are set by how many sweeps or
trajectories a walk across the range needs, which the fermions do not
shorten: the ratios are the factor by which a run with fermions is slower.
OpenBLAS runs on one thread (set before NumPy loads).
"""

from __future__ import annotations

import argparse
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _mvl  # noqa: E402
from mvl import _engine  # noqa: E402

G2 = -3.7
STEP, LEAPFROG_STEPS = 0.008, 10


def operator(dim: int) -> _mvl.DiracOperator:
    """An operator of the size of the ordered phase near the transition
    (Tr D^2 / N^2 about 6): scaled Gaussian matrices, inside the support."""
    dirac = _mvl.DiracOperator(1, 3, dim)
    _engine.randomize(dirac, 1)
    t2 = _mvl.Action(1.0, 0.0).calculate_s(dirac)
    _engine.set_matrices(dirac, _engine.get_matrices(dirac) * np.sqrt(6.0 * dim**2 / t2))
    return dirac


def seconds_per_call(dim: int, flavours: int, trajectory_steps: int, budget: float, method: str = "dense") -> float:
    dirac = operator(dim)
    sampler = _engine.Multicanonical(0.0, 1.0, np.array([0.0, G2]), G2, G2, 1.0, STEP if trajectory_steps else 0.05,
                                     1, 3, trajectory_steps, 0.1 if trajectory_steps else 0.0, keep_products=True,
                                     fermions=flavours, fermion_method=method)  # fmt: skip
    calls, start = 0, time.perf_counter()
    while calls < 2 or time.perf_counter() - start < budget:
        _engine.update(sampler, dirac)
        calls += 1
    return (time.perf_counter() - start) / calls


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[8, 12], help="N (default 8 12)")
    parser.add_argument("--flavours", type=int, nargs="+", default=[0, 2], help="numbers of flavours (default 0 2)")
    parser.add_argument("--seconds", type=float, default=10.0, help="wall time of each timing (default 10)")
    args = parser.parse_args()
    print(f"{'N':>3} {'k':>2} {'s/sweep':>9} {'vs k=0':>8} {'sweeps/h':>9} {'s/traj.':>9} {'vs k=0':>8} "
          f"{'traj./h':>9} {'pf s/traj.':>10} {'dense/pf':>8}")  # fmt: skip
    for dim in args.sizes:
        base: tuple[float, float] | None = None
        for k in args.flavours:
            sweep = seconds_per_call(dim, k, 0, args.seconds)
            trajectory = seconds_per_call(dim, k, LEAPFROG_STEPS, args.seconds)
            base = (sweep, trajectory) if k == 0 else base
            ratios = (f"{sweep / base[0]:8.3g}", f"{trajectory / base[1]:8.3g}") if base else (f"{'':>8}",) * 2
            pseudofermion = ""
            if k > 0 and k % 2 == 0:
                pf = seconds_per_call(dim, k, LEAPFROG_STEPS, args.seconds, "pseudofermion")
                pseudofermion = f" {pf:10.3g} {trajectory / pf:8.3g}"
            print(f"{dim:3d} {k:2d} {sweep:9.3g} {ratios[0]} {3600 / sweep:9.3g} {trajectory:9.3g} {ratios[1]} "
                  f"{3600 / trajectory:9.3g}{pseudofermion}", flush=True)  # fmt: skip


if __name__ == "__main__":
    main()
