"""Independent samples of Tr D^2 per second with k flavours of fermions.

    .venv/bin/python bench/fermions.py [--seconds 20] [--flavours 0 1 2]
        [--types 1,0 1,3] [--sizes 8 16 12] [--samplers metropolis hmc pseudofermion]
        [--start random]

For (1, 0) at N = 8 and 16 and (1, 3) at N = 8 and 12 (those of --sizes that
the type lists), each sampler and each number of flavours k this runs one
tuned chain of the weight exp(-S) |det' D|^k, measuring every sweep:
"metropolis" is single-entry Metropolis (k = 0: the plain sampler, else
FermionMetropolis), "hmc" is Hybrid Monte Carlo (k = 0: HybridMonteCarlo,
else FermionHybridMonteCarlo with its zero-crossing moves: eigenvalue
reflections and draws of single eigenvalues for (1, 0); (1, 3) has no
sectors) with the dense force, and "pseudofermion" is HMC with pseudofermion
fields instead (PseudofermionHybridMonteCarlo: even k >= 2, types without
sectors; its rows are left out elsewhere). It prints the wall time per
sweep (trajectory) of the measured part, the acceptance, tau_int of Tr D^2 in
sweeps (Wolff's Gamma method) and the independent samples per second,
sweeps / (2 tau_int) / time, with the ratio to Metropolis at k = 0, and the
warnings of the chain (a (1, 0) chain that stayed in one sector of the number
of negative eigenvalues of M says so). Each chain is sized to take about
--seconds, and has at least 100 measured sweeps; where those would take more
than --max-seconds, the row gives the cost of a sweep and the bound
1 / (time per sweep) on the independent samples per second (tau_int >= 1/2).
The couplings are those of the table of docs/validation/performance.md away
from the transitions (g4 = 1). OpenBLAS runs on one thread (set before NumPy
loads).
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
from mvl.chain.samplers import make_sampler  # noqa: E402

CASES = [(1, 0, 8, -1.0), (1, 0, 16, -1.0), (1, 3, 8, -1.0), (1, 3, 12, -1.0)]
MIN_SWEEPS = 100


def chain_sampler(name: str) -> tuple[str, str]:
    """run_chain's sampler and fermion method of a row name."""
    return ("hmc", "pseudofermion") if name == "pseudofermion" else (name, "dense")


def applies(name: str, p: int, q: int, flavours: int) -> bool:
    """Whether the row's sampler samples this weight."""
    return name != "pseudofermion" or (flavours > 0 and flavours % 2 == 0 and not _engine.has_fermion_sectors(p, q))


def seconds_per_sweep(p: int, q: int, dim: int, g2: float, flavours: int, name: str) -> float:
    """Rough cost of one sweep inside the support of the weight, to size the chain."""
    dirac = _mvl.DiracOperator(p, q, dim)
    _engine.randomize(dirac, 1)
    kind, method = chain_sampler(name)
    sampler = make_sampler(kind, g2, 1.0, 0.05 if kind == "hmc" else 0.2, 2, 1, 10, flavours, method)
    start = time.perf_counter()
    _engine.update(sampler, dirac)
    return (time.perf_counter() - start) / 2


def measure(p: int, q: int, dim: int, g2: float, flavours: int, budget: float, sampler: str,
            most: float, start: str) -> dict[str, float]:  # fmt: skip
    # At least 100 measured sweeps (tau_int is then known to some 20 %), at most
    # what fits the budget beyond that: a sweep of (1, 3), N = 8 with fermions
    # costs seconds.
    cost = seconds_per_sweep(p, q, dim, g2, flavours, sampler)
    if MIN_SWEEPS * cost > most:
        return {"sweeps": 0, "ms_per_sweep": 1e3 * cost, "acceptance": float("nan"), "tau": float("nan"),
                "per_second": 1.0 / cost, "warnings": (), "bound": True}  # fmt: skip
    sweeps = max(MIN_SWEEPS, int(budget / cost))
    # HMC from the random start needs its step tuned down by some orders of magnitude first.
    thermalization = max(50 if sampler == "metropolis" else 300, sweeps // 5)
    kind, method = chain_sampler(sampler)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = mvl.run_chain(p, q, dim, g2, 1.0, sweeps=sweeps, thermalization=thermalization, measure_every=1,
                               tune=True, tune_interval=20, seed=11, start=start, fermions=flavours,
                               sampler=kind, fermion_method=method, progress=False)  # fmt: skip
        tau = mvl.gamma_method(result.trace_d2).tau_int
    seconds = result.elapsed * sweeps / (sweeps + thermalization)
    return {"sweeps": sweeps, "ms_per_sweep": 1e3 * seconds / sweeps, "acceptance": float(result.acceptance.mean()),
            "tau": tau, "per_second": sweeps / (2 * tau) / seconds, "warnings": result.warnings,
            "bound": False}  # fmt: skip


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=20.0, help="wall time of each chain (default 20)")
    parser.add_argument("--max-seconds", type=float, default=600.0,
                        help="longest chain of 100 sweeps run (default 600)")  # fmt: skip
    parser.add_argument("--flavours", type=int, nargs="+", default=[0, 1, 2], help="numbers of flavours (default 0 1 2)")
    parser.add_argument("--types", nargs="+", default=["1,0", "1,3"], help="types as p,q (default 1,0 1,3)")
    parser.add_argument("--sizes", type=int, nargs="+", default=[8, 12, 16], help="sizes N (default 8 12 16)")
    parser.add_argument("--samplers", nargs="+", default=["metropolis", "hmc", "pseudofermion"], choices=["metropolis", "hmc", "pseudofermion"],
                        help="default: all three")  # fmt: skip
    parser.add_argument("--start", choices=["random", "identity"], default="random",
                        help="start of every chain (default random)")  # fmt: skip
    args = parser.parse_args()
    wanted = {tuple(int(x) for x in t.split(",")) for t in args.types}
    print(f"{'type':>7} {'N':>3} {'g2':>5} {'sampler':>13} {'k':>2} {'sweeps':>8} {'ms/sweep':>9} {'acc.':>5} "
          f"{'tau_int':>8} {'indep./s':>9} {'vs metr. k=0':>12}")  # fmt: skip
    for p, q, dim, g2 in CASES:
        if (p, q) not in wanted or dim not in args.sizes:
            continue
        base = None
        for sampler in args.samplers:
            for k in args.flavours:
                if not applies(sampler, p, q, k):
                    continue
                row = measure(p, q, dim, g2, k, args.seconds, sampler, args.max_seconds, args.start)
                base = row["per_second"] if k == 0 and sampler == "metropolis" else base
                ratio = f"{row['per_second'] / base:12.3g}" if base else f"{'':>12}"
                rate = f"<={row['per_second']:7.3g}" if row["bound"] else f"{row['per_second']:9.3g}"
                print(f"{f'({p}, {q})':>7} {dim:3d} {g2:5g} {sampler:>13} {k:2d} {row['sweeps']:8d} "
                      f"{row['ms_per_sweep']:9.3g} {row['acceptance']:5.2f} {row['tau']:8.3g} {rate} {ratio}",
                      flush=True)  # fmt: skip
                for message in row["warnings"]:
                    print(f"        warning: {message}", flush=True)


if __name__ == "__main__":
    main()
