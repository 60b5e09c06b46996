"""Pseudofermions against the dense fermion force: independent samples of
Tr D^2 per second of HMC chains with k = 2 flavours at (1, 3).

    .venv/bin/python bench/pseudofermions.py [--seconds 60] [--max-seconds 900]
        [--sizes 8 12 16 20 24] [--dense-sizes 8 12 16] [--methods dense pseudofermion]
        [--thermalization 400] [--start identity]
        [--g2 -1.0] [--flavours 2]

For each size N this runs one tuned HMC chain of exp(-S) |det D|^k per
method, measuring every trajectory: "dense" (FermionHybridMonteCarlo: the
force -k Re Tr(D^{-1} dD) from an LU of the dense D at every leapfrog step)
for the sizes of --dense-sizes, and "pseudofermion"
(PseudofermionHybridMonteCarlo: k / 2 fields, CG on D^2 with the matrix-free
D) for all of --sizes. Each row gives the wall time per trajectory of the
measured part, the acceptance, the tuned step, tau_int of Tr D^2 in
trajectories (Wolff's Gamma method), the independent samples per second
sweeps / (2 max(tau_int, 1/2)) / time (a chain of 100 trajectories can give
tau_int below 1/2 by chance) and, for pseudofermions, the ratio to the dense
chain at that N and the mean CG iterations per solve in the force and in the
accept step (from 20 trajectories more at the tuned step, continuing from the
chain's last configuration). Chains start from --start (default "identity",
where D = 2 sum_(H-type k) Gamma_k (x) 1 has every |eigenvalue| 2 sqrt 2: from
random matrices D has eigenvalues near zero, where the pseudofermion force
phi^H D^-2 phi grows as 1 / lambda^2; the tuning then shortens the step by
orders of magnitude and the chain, moving slowly, had not left that region
after 600 trajectories at N = 16), are sized to
about --seconds of measured trajectories (at least 100) and thermalise for a
fifth of that (at least --thermalization trajectories, default 400, the
step tuned from 0.01 in blocks of 20); where those trajectories and 100 more
would take more than --max-seconds, the row gives the cost of a trajectory
(from the start, at a small step) and the bound 1 / (time per
trajectory) on the independent samples per second (tau_int >= 1/2). OpenBLAS runs on one thread (set
before NumPy loads). The coupling g2 = -1 (g4 = 1) is that of
bench/fermions.py, away from the transition of (1, 3).
"""

from __future__ import annotations

import argparse
import os
import time
import warnings

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import _mvl  # noqa: E402
import mvl  # noqa: E402
from mvl import _engine  # noqa: E402
from mvl.chain.samplers import (  # noqa: E402
    HMC_JITTER,
    PSEUDOFERMION_ACTION_TOLERANCE,
    PSEUDOFERMION_FORCE_TOLERANCE,
    make_sampler,
)

P, Q, TRAJECTORY_STEPS, MIN_SWEEPS, START_STEP = 1, 3, 10, 100, 0.01


def seconds_per_trajectory(dim: int, g2: float, flavours: int, method: str, start: str) -> float:
    """Rough cost of one trajectory from the chain's start, to size the chain."""
    dirac = _mvl.DiracOperator(P, Q, dim)
    if start == "random":
        _engine.randomize(dirac, 1)
    sampler = make_sampler("hmc", g2, 1.0, 1e-3, 2, 1, TRAJECTORY_STEPS, flavours, method)
    start = time.perf_counter()
    _engine.update(sampler, dirac)
    return (time.perf_counter() - start) / 2


def solver_iterations(matrices, dim: int, g2: float, flavours: int, step: float) -> tuple[float, float]:
    """Mean CG iterations per solve, in the force and in the accept step, over 20 trajectories."""
    dirac = _mvl.DiracOperator(P, Q, dim)
    _engine.set_matrices(dirac, matrices)
    sampler = _engine.PseudofermionHybridMonteCarlo(g2, 1.0, step, TRAJECTORY_STEPS, 20, 3, HMC_JITTER, flavours,
                                                    PSEUDOFERMION_FORCE_TOLERANCE, PSEUDOFERMION_ACTION_TOLERANCE)  # fmt: skip
    _engine.update(sampler, dirac)
    return sampler.force_iterations / sampler.force_solves, sampler.action_iterations / sampler.action_solves


def measure(dim: int, g2: float, flavours: int, method: str, budget: float, most: float,
            least_thermalization: int, start: str) -> dict[str, object]:  # fmt: skip
    cost = seconds_per_trajectory(dim, g2, flavours, method, start)
    if (MIN_SWEEPS + least_thermalization) * cost > most:
        return {"sweeps": 0, "ms": 1e3 * cost, "acceptance": float("nan"), "step": float("nan"), "tau": float("nan"),
                "per_second": 1.0 / cost, "warnings": (), "iterations": None, "bound": True}  # fmt: skip
    sweeps = max(MIN_SWEEPS, int(budget / cost))
    thermalization = max(least_thermalization, sweeps // 5)
    last: list = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = mvl.run_chain(P, Q, dim, g2, 1.0, sweeps=sweeps, thermalization=thermalization, measure_every=1,
                               scale=START_STEP, tune=True, tune_interval=20, seed=11, start=start, fermions=flavours,
                               sampler="hmc", trajectory_steps=TRAJECTORY_STEPS, fermion_method=method,
                               on_operator=lambda d: last.__setitem__(slice(None), [_engine.get_matrices(d)]),
                               progress=False)  # fmt: skip
        tau = mvl.gamma_method(result.trace_d2).tau_int
    seconds = result.elapsed * sweeps / (sweeps + thermalization)
    row: dict[str, object] = {
        "sweeps": sweeps, "ms": 1e3 * seconds / sweeps, "acceptance": float(result.acceptance.mean()),
        "step": result.scale_used, "tau": tau, "per_second": sweeps / (2 * max(tau, 0.5)) / seconds,
        "warnings": result.warnings, "iterations": None, "bound": False,
    }  # fmt: skip
    if method == "pseudofermion":
        row["iterations"] = solver_iterations(last[0], dim, g2, flavours, result.scale_used)
    return row


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60.0, help="measured wall time of each chain (default 60)")
    parser.add_argument("--max-seconds", type=float, default=900.0,
                        help="longest chain run (default 900)")  # fmt: skip
    parser.add_argument("--thermalization", type=int, default=400, help="least thermalisation (default 400)")
    parser.add_argument("--start", choices=("identity", "random"), default="identity", help="default identity")
    parser.add_argument("--methods", nargs="+", default=["dense", "pseudofermion"], help="default: dense pseudofermion")
    parser.add_argument("--sizes", type=int, nargs="+", default=[8, 12, 16, 20, 24], help="default 8 12 16 20 24")
    parser.add_argument("--dense-sizes", type=int, nargs="+", default=[8, 12, 16], help="default 8 12 16")
    parser.add_argument("--g2", type=float, default=-1.0, help="default -1.0 (g4 = 1)")
    parser.add_argument("--flavours", type=int, default=2, help="even k (default 2)")
    args = parser.parse_args()
    print(f"({P}, {Q}), k = {args.flavours}, g2 = {args.g2}, g4 = 1, {TRAJECTORY_STEPS} leapfrog steps per trajectory, "
          f"{args.start} start, at least {args.thermalization} thermalisation trajectories")
    print(f"{'N':>3} {'method':>13} {'traj.':>7} {'ms/traj':>9} {'acc.':>5} {'step':>8} {'tau_int':>8} "
          f"{'indep./s':>9} {'vs dense':>9} {'CG force':>9} {'CG accept':>9}")  # fmt: skip
    for dim in args.sizes:
        dense = None
        for method in args.methods:
            if method == "dense" and dim not in args.dense_sizes:
                continue
            row = measure(dim, args.g2, args.flavours, method, args.seconds, args.max_seconds, args.thermalization,
                          args.start)
            dense = row["per_second"] if method == "dense" else dense
            ratio = f"{row['per_second'] / dense:9.3g}" if dense and method != "dense" else f"{'':>9}"
            cg = row["iterations"]
            iterations = f"{cg[0]:9.1f} {cg[1]:9.1f}" if cg else f"{'':>9} {'':>9}"
            rate = f"<={row['per_second']:7.3g}" if row["bound"] else f"{row['per_second']:9.3g}"
            print(f"{dim:3d} {method:>13} {row['sweeps']:7d} {row['ms']:9.3g} {row['acceptance']:5.2f} "
                  f"{row['step']:8.3g} {row['tau']:8.3g} {rate} {ratio} {iterations}", flush=True)
            for message in row["warnings"]:
                print(f"        warning: {message}", flush=True)


if __name__ == "__main__":
    main()
