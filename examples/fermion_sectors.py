"""The sectors of (1, 0) with k flavours of fermions under HMC: the chains and
measurements of docs/validation/fermions.md, 7.1 (k = 1, longer) and 7.6, 7.7.

    .venv/bin/python examples/fermion_sectors.py PART

Each part prints one JSON line per chain; run it once with the build to
measure and, for the "before" columns of 7.6, once with the build of the
commit before the eigenvalue draws (PYTHONPATH pointing at its install).
Parts (g4 = 1 throughout, seeds fixed below):

* ``equilibrium`` (and ``long``: three seeds of 3000 trajectories at N = 16):
  chains as in 7.5 at g2 = 0: <Tr D^2>, tau_int, the changes of
  min(n_-, N - n_-) between measurements, its occupation, and the independent
  samples of Tr D^2 per second;
* ``starts``: chains started in each of min(n_-, N - n_-) = 0 .. 3, the
  sector after each trajectory;
* ``ratio``: the Metropolis ratio of a reflection at equilibrium
  configurations, split into -Delta S and the Vandermonde-determinant factor;
* ``one-flavour``: k = 1 at N = 6 and 10, g2 = -0.5, four HMC seeds and two
  runs of the eigenvalue Monte Carlo (tests/python/mvl/eigenvalue_gas.py);
* ``other-types``: (2, 1) and (0, 3) at k = 2, the imbalance of the signs of
  the eigenvalues of D; ``other-crossings``: (0, 3), N = 3 with the
  FermionMetropolis sweep after every trajectory and larger proposals.

Set OPENBLAS_NUM_THREADS=1 to keep each chain on one core.
"""

from __future__ import annotations

import collections
import json
import sys
import time
import warnings
from pathlib import Path

import numpy as np

import _mvl
from mvl import _engine, gamma_method, run_chain

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python" / "mvl"))
import eigenvalue_gas as gas  # noqa: E402

G4 = 1.0
EQUILIBRIUM_TRAJECTORIES = {8: 3000, 12: 2000, 16: 1000}


def unbalanced(dirac, dim: int) -> int:
    """min(n_-, N - n_-), n_- the number of negative eigenvalues of M."""
    negative = int(np.count_nonzero(np.linalg.eigvalsh(_engine.get_matrices(dirac)[0]) < 0.0))
    return min(negative, dim - negative)


def hmc_type_10(dim: int, k: int, g2: float, sweeps: int, seed: int):
    """An HMC chain of (1, 0) as in 7.5, with min(n_-, N - n_-) at every measurement."""
    sectors: list[int] = []
    r = run_chain(1, 0, dim, g2, G4, sweeps=sweeps, thermalization=500, measure_every=2, scale=0.05, tune=True,
                  tune_interval=20, seed=seed, start="random", fermions=k, sampler="hmc", progress=False,
                  on_operator=lambda d: sectors.append(unbalanced(d, dim)))  # fmt: skip
    return r, np.array(sectors)


def equilibrium(cases: list[tuple[int, int, int]], sweeps: int | None = None) -> None:
    for dim, k, seed in cases:
        r, sectors = hmc_type_10(dim, k, 0.0, sweeps or EQUILIBRIUM_TRAJECTORIES[dim], seed)
        g = gamma_method(r.trace_d2)
        print(json.dumps({"dim": dim, "k": k, "seed": seed, "trace_d2": [g.mean, g.error], "tau": g.tau_int,
                          "changes": int(np.count_nonzero(np.diff(sectors))),
                          "occupation": {int(s): float(np.mean(sectors == s)) for s in np.unique(sectors)},
                          "independent_per_second": len(r.trace_d2) / (2 * g.tau_int) / r.elapsed}), flush=True)  # fmt: skip


def sector_start(dim: int, sector: int, seed: int):
    """An operator whose M has eigenvalues |0.5 + 0.15 z|, ``sector`` of them negated, in a random basis."""
    rng = np.random.default_rng(seed)
    lam = np.abs(0.5 + 0.15 * rng.normal(size=dim))
    lam[:sector] *= -1.0
    basis, _ = np.linalg.qr((rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim))) / np.sqrt(2))
    m = basis @ np.diag(lam) @ basis.conj().T
    dirac = _mvl.DiracOperator(1, 0, dim)
    _engine.set_matrices(dirac, np.array([0.5 * (m + m.conj().T)]))
    return dirac


def tuned_step(dim: int, k: int) -> float:
    """A step of acceptance near 0.8 at g2 = 0, from 200 trajectories of a separate chain."""
    dirac, step = sector_start(dim, 1, 99), 0.02
    for _ in range(8):
        sampler = _engine.FermionHybridMonteCarlo(0.0, G4, step, 10, 25, 7, 0.5, k, 0, 1.0)
        step *= np.exp(sampler.update_dirac(dirac) - 0.8)
    return step


def starts(cases: list[tuple[int, int]], trajectories: int = 400) -> None:
    for dim, k in cases:
        step = tuned_step(dim, k)
        for sector in range(4):
            dirac = sector_start(dim, sector, 10 + sector)
            sampler = _engine.FermionHybridMonteCarlo(0.0, G4, step, 10, 1, 1000 + sector, 0.5, k, 0, 1.0)
            history = []
            for _ in range(trajectories):
                sampler.update_dirac(dirac)
                history.append(unbalanced(dirac, dim))
            print(json.dumps({"dim": dim, "k": k, "start": sector, "history": history,
                              "crossings_per_proposal": sampler.crossings_accepted / (trajectories * dim)}), flush=True)  # fmt: skip


def action(lam: np.ndarray) -> float:
    """S at g2 = 0 from the power sums: g4 (2 N m4 + 8 m1 m3 + 6 m2^2)."""
    m1, m2, m3, m4 = (np.sum(lam**r) for r in (1, 2, 3, 4))
    return G4 * (2 * lam.size * m4 + 8 * m1 * m3 + 6 * m2 * m2)


def ratio(cases: list[tuple[int, int]]) -> None:
    for dim, k in cases:
        configurations: list[np.ndarray] = []
        run_chain(1, 0, dim, 0.0, G4, sweeps=200, thermalization=300, measure_every=2, scale=0.05, tune=True,
                  tune_interval=20, seed=5, start="random", fermions=k, sampler="hmc", progress=False,
                  on_operator=lambda d: configurations.append(np.linalg.eigvalsh(_engine.get_matrices(d)[0])))  # fmt: skip
        minus_delta_s, log_factor, acceptance = [], [], []
        for lam in configurations:
            lam = -lam if np.count_nonzero(lam < 0.0) > dim / 2 else lam  # the majority positive
            for i in np.flatnonzero(lam > 0.0):
                reflected = lam.copy()
                reflected[i] = -lam[i]
                others = np.delete(lam, i)
                a = action(lam) - action(reflected)
                b = 2 * (k - 1) * np.log(np.abs((lam[i] - others) / (lam[i] + others))).sum()
                minus_delta_s.append(a)
                log_factor.append(b)
                acceptance.append(min(1.0, np.exp(a + b)))
        print(json.dumps({"dim": dim, "k": k, "minus_delta_s": np.mean(minus_delta_s),
                          "log_factor": np.mean(log_factor), "acceptance": np.mean(acceptance)}), flush=True)  # fmt: skip


def one_flavour() -> None:
    for dim, trajectories, reference_sweeps, reference_seeds in ((6, 24_000, 2000, (11, 12)), (10, 12_000, 1000, (13, 14))):
        for seed in reference_seeds:
            t2, *_ = gas.sample((1, 0), dim, -0.5, G4, 1, walkers=200, thermalization=300, sweeps=reference_sweeps,
                                width=0.3, seed=seed)  # fmt: skip
            print(json.dumps({"dim": dim, "reference_seed": seed, "trace_d2": gas.walker_mean(t2)}), flush=True)
        for seed in (3, 4, 5, 6):
            r = run_chain(1, 0, dim, -0.5, G4, sweeps=trajectories, thermalization=500, measure_every=2, scale=0.3,
                          seed=seed, start="random", fermions=1, sampler="hmc", progress=False)  # fmt: skip
            g = gamma_method(r.trace_d2)
            print(json.dumps({"dim": dim, "seed": seed, "trace_d2": [g.mean, g.error], "tau": g.tau_int}), flush=True)


def imbalance_of_d(dirac) -> int:
    values = _engine.eigenvalues(dirac)[:, 0]
    return int(abs(np.count_nonzero(values < 0.0) - values.size / 2))


def other_types() -> None:
    for (p, q), dim in (((2, 1), 3), ((0, 3), 3), ((2, 1), 4)):
        for seed in (1, 2):
            imbalance: list[int] = []
            r = run_chain(p, q, dim, -0.5, G4, sweeps=2000, thermalization=300, measure_every=2, scale=0.05,
                          tune=True, tune_interval=20, seed=seed, start="random", fermions=2, sampler="hmc",
                          progress=False, on_operator=lambda d: imbalance.append(imbalance_of_d(d)))  # fmt: skip
            g = gamma_method(r.trace_d2)
            print(json.dumps({"type": [p, q], "dim": dim, "seed": seed, "trace_d2": [g.mean, g.error],
                              "changes": int(np.count_nonzero(np.diff(imbalance))),
                              "occupation": dict(collections.Counter(imbalance))}), flush=True)  # fmt: skip


def other_crossings(p: int = 0, q: int = 3, dim: int = 3, k: int = 2, g2: float = -0.5) -> None:
    tuning = _mvl.DiracOperator(p, q, dim)
    _engine.randomize(tuning, 5)
    step = 0.02
    for _ in range(10):
        sampler = _engine.FermionHybridMonteCarlo(g2, G4, step, 10, 20, 7, 0.5, k, 0, 1.0)
        step *= np.exp(sampler.update_dirac(tuning) - 0.8)
    for interval, factor in ((4, 1.0), (1, 1.0), (1, 3.0), (1, 10.0)):
        for seed in (1, 2):
            dirac = _mvl.DiracOperator(p, q, dim)
            _engine.randomize(dirac, 10 + seed)
            sampler = _engine.FermionHybridMonteCarlo(g2, G4, step, 10, 1, 100 + seed, 0.5, k, interval,
                                                      factor * step * 10**0.5)  # fmt: skip
            for _ in range(300):
                sampler.update_dirac(dirac)
            imbalance, trace_d2 = [], []
            for _ in range(3000):
                sampler.update_dirac(dirac)
                imbalance.append(imbalance_of_d(dirac))
                trace_d2.append(float((_engine.eigenvalues(dirac)[:, 0] ** 2).sum()))
            g = gamma_method(np.array(trace_d2))
            print(json.dumps({"interval": interval, "scale_factor": factor, "seed": seed, "trace_d2": [g.mean, g.error],
                              "changes": int(np.count_nonzero(np.diff(imbalance)))}), flush=True)  # fmt: skip


def main(part: str) -> None:
    warnings.simplefilter("ignore")
    started = time.time()
    if part == "equilibrium":
        equilibrium([(n, k, 20_000 + 1000 * k + 30 + s) for n in (16, 12, 8) for k in (4, 2, 1) for s in (1, 2)])
    elif part == "long":
        equilibrium([(16, k, 20_000 + 1000 * k + 30 + s) for k in (4, 2) for s in (1, 2, 3)], sweeps=3000)
    elif part == "starts":
        starts([(n, k) for n in (8, 12, 16) for k in (2, 4)])
    elif part == "ratio":
        ratio([(8, 1), (16, 1), (8, 2), (12, 2), (16, 2), (8, 4), (12, 4), (16, 4)])
    elif part == "one-flavour":
        one_flavour()
    elif part == "other-types":
        other_types()
    elif part == "other-crossings":
        other_crossings()
    else:
        raise SystemExit(f"unknown part {part!r}: equilibrium, long, starts, ratio, one-flavour, other-types, "
                         "other-crossings")
    print(f"# {part}: {time.time() - started:.0f} s", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "")
