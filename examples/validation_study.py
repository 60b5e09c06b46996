"""Validation study of the sampler against exact and large-N results.

Run from the repository root with the project's interpreter:

    .venv/bin/python examples/validation_study.py

It runs one scan of 94 independent chains on all cores (about 1500
core-seconds: 9 to 13 minutes on two cores), stores every chain in build/validation/validation.h5, prints
the numbers below and writes three figures into docs/:

1. docs/schwinger_dyson.png: the Schwinger-Dyson identity
   <2 g2 Tr D^2 + 4 g4 Tr D^4> = n N^2 - n_L, exact at every coupling, over
   g2 from -5 to 2 for types (1, 0), (0, 1), (1, 1) and (1, 3).
2. docs/large_n_type01.png: type (0, 1), g4 = 1, <Tr D^2>/N^2 for N = 6 to 18
   against the large-N saddle point computed below, and whether the
   finite-N deviation falls like 1/N^2.
3. docs/transition_type10.png: type (1, 0), g4 = 1, across its transition
   at negative g2: <Tr D^2>/N^2 and the susceptibility
   chi = var(Tr D^2)/N^2 for N = 6 to 12.

Options: --workers K (process pool size), --executor mpi (under
`mpirun -n K python -m mpi4py.futures examples/validation_study.py --executor mpi`),
--data FILE to re-analyse a stored scan without running it, --out-dir for
the figures. The root seed is fixed, so a rerun gives the same chains.
"""

from __future__ import annotations

import argparse
import contextlib
import math
import time
import warnings
from collections.abc import Iterator
from concurrent.futures import Executor
from pathlib import Path

import numpy as np
from matplotlib.figure import Figure

import mvl
from mvl import plots
from mvl.scan import default_executor

ROOT = Path(__file__).resolve().parents[1]
SEED = 20250611

# 1. Schwinger-Dyson identity: four types at N = 6, g2 from -5 to 2.
SD_TYPES = [(1, 0), (0, 1), (1, 1), (1, 3)]
SD_G2 = [-5.0, -4.0, -3.0, -2.0, -1.0, 0.0, 1.0, 2.0]
SD_DIM = 6
SD_SWEEPS = {(1, 0): 40_000, (0, 1): 40_000, (1, 1): 40_000, (1, 3): 16_000}  # (1, 3) has 8 matrices

# 2. Type (0, 1) against its large-N limit: one-cut g2 (2, 0, -2, -4) and two-cut
# g2 (-7, -9; the cut splits at g2 = -4 sqrt 2).
LN_G2 = [2.0, 0.0, -2.0, -4.0, -7.0, -9.0]
LN_DIMS = [6, 8, 10, 14, 18]
LN_SWEEPS = 120_000

# 3. Type (1, 0) across its transition.
TR_G2 = [round(g, 2) for g in np.arange(-3.6, -2.85, 0.1)]
TR_DIMS = [6, 8, 10, 12]
TR_SWEEPS = 500_000


def large_n_trace_d2(g2: float, g4: float = 1.0) -> float:
    """lim <Tr D^2>/N^2 of type (0, 1) as N -> oo, from the saddle point.

    For type (0, 1) the one random matrix M is L-type: D = M (x) 1 - 1 (x) M^T,
    whose trace drops out, so M may be taken traceless. With m_k = Tr M^k / N,

        Tr D^2 = 2 N^2 m_2,    Tr D^4 = 2 N^2 m_4 + 6 N^2 m_2^2,

    so S = N^2 [2 g2 m_2 + g4 (2 m_4 + 6 m_2^2)], all of order N^2 with
    eigenvalues of order 1, the same order as the Vandermonde term. Varying
    the eigenvalue density, the double-trace term acts like a single-trace
    potential N Tr V(M) with V(x) = mu x^2/2 + g x^4/4,

        g = 8 g4,    mu = 4 g2 + 24 g4 m_2    (self-consistent in m_2).

    One cut [-a, a] (while mu > -2 sqrt(g)): the density
    (mu + g a^2/2 + g x^2) sqrt(a^2 - x^2) / (2 pi) is normalised when
    mu a^2/4 + 3 g a^4/16 = 1 and has m_2 = mu a^4/16 + g a^6/16; m_2 is
    found by bisection. Two cuts (mu < -2 sqrt(g)): the symmetric solution
    has m_2 = -mu/g, which with mu above gives m_2 = -g2/(8 g4) and
    Tr D^2/N^2 = -g2/(4 g4), from g2 = -4 sqrt(2 g4) down. The result is
    2 m_2.
    """
    if g2 <= -4.0 * math.sqrt(2.0 * g4):
        return -g2 / (4.0 * g4)
    g = 8.0 * g4

    def implied_m2(m2: float) -> float:
        mu = 4.0 * g2 + 24.0 * g4 * m2
        a2 = (-mu / 4.0 + math.sqrt(mu * mu / 16.0 + 3.0 * g / 4.0)) / (3.0 * g / 8.0)
        return mu * a2**2 / 16.0 + g * a2**3 / 16.0

    low, high = 0.0, 1.0 + abs(g2)
    assert low < implied_m2(low) and high > implied_m2(high)
    for _ in range(200):
        middle = 0.5 * (low + high)
        low, high = (middle, high) if implied_m2(middle) > middle else (low, middle)
    return low + high  # 2 m_2


def large_n_schwinger_dyson(g2: float, g4: float = 1.0) -> float:
    """(2 g2 Tr D^2 + 4 g4 Tr D^4)/N^2 of the one-cut saddle point: 1 when it is right.

    An independent check of :func:`large_n_trace_d2`: the identity
    <2 g2 Tr D^2 + 4 g4 Tr D^4> = N^2 - 1 was not used to find it. The
    fourth moment is integrated numerically over the density.
    """
    m2 = large_n_trace_d2(g2, g4) / 2.0
    g, mu = 8.0 * g4, 4.0 * g2 + 24.0 * g4 * m2
    a2 = (-mu / 4.0 + math.sqrt(mu * mu / 16.0 + 3.0 * g / 4.0)) / (3.0 * g / 8.0)
    x = np.linspace(-math.sqrt(a2), math.sqrt(a2), 400_001)
    rho = (mu + g * a2 / 2.0 + g * x * x) * np.sqrt(np.maximum(a2 - x * x, 0.0)) / (2.0 * math.pi)
    m4 = float(np.trapezoid(rho * x**4, x))
    return 2.0 * g2 * 2.0 * m2 + 4.0 * g4 * (2.0 * m4 + 6.0 * m2 * m2)


def points() -> list[mvl.ScanPoint]:
    common = {"g4": 1.0}
    out = [mvl.ScanPoint(p, q, SD_DIM, g2, sweeps=SD_SWEEPS[p, q], **common) for p, q in SD_TYPES for g2 in SD_G2]
    out += [mvl.ScanPoint(0, 1, n, g2, sweeps=LN_SWEEPS, **common) for n in LN_DIMS for g2 in LN_G2]
    out += [mvl.ScanPoint(1, 0, n, g2, sweeps=TR_SWEEPS, **common) for n in TR_DIMS for g2 in TR_G2]
    return out


@contextlib.contextmanager
def executor_from(args: argparse.Namespace) -> Iterator[Executor | None]:
    if args.executor == "mpi":
        from mpi4py.futures import MPIPoolExecutor

        with MPIPoolExecutor() as pool:
            yield pool
    else:
        yield default_executor(args.workers) if args.workers else None


def run(args: argparse.Namespace) -> mvl.ScanResult:
    pts = points()
    print(f"running {len(pts)} chains (root seed {SEED}) ...", flush=True)
    with executor_from(args) as executor:
        outcome = mvl.scan(pts, executor=executor, seed=SEED, thermalization=4000, measure_every=5, tune=True,
                           tune_interval=20, sweeps=TR_SWEEPS, progress=True)  # fmt: skip
    args.data.parent.mkdir(parents=True, exist_ok=True)
    mvl.save_scan(outcome, args.data)
    print(f"{len(pts)} chains in {outcome.elapsed:.0f} s wall time; saved {args.data}")
    return outcome


def select(outcome: mvl.ScanResult, p: int, q: int, dims: list[int], g2: list[float], sweeps: int) -> list[mvl.ChainResult]:
    chosen = []
    for r in outcome.completed():
        par = r.parameters
        if (par.p, par.q) == (p, q) and par.dim in dims and par.g2 in g2 and par.sweeps == sweeps:
            chosen.append(r)
    return chosen


def schwinger_dyson(outcome: mvl.ScanResult, out_dir: Path) -> None:
    results = [r for p, q in SD_TYPES for r in select(outcome, p, q, [SD_DIM], SD_G2, SD_SWEEPS[p, q])]
    print(f"\n== 1. Schwinger-Dyson identity, N = {SD_DIM}, g4 = 1: "
          "<2 g2 Tr D^2 + 4 g4 Tr D^4> against n N^2 - n_L")  # fmt: skip
    print(f"{'type':>7} {'g2':>5} {'exact':>6} {'measured':>18} {'rel. error':>10} {'deviation':>10} {'tau_int':>8}")
    pulls = []
    for r in results:
        par = r.parameters
        estimate, exact = plots.schwinger_dyson(r)
        pull = (estimate.mean - exact) / estimate.error
        pulls.append(pull)
        print(f"({par.p}, {par.q}) {par.g2:5g} {exact:6d} {mvl.analysis.format_with_error(estimate.mean, estimate.error):>18}"
              f" {estimate.error / exact:10.2%} {pull:+9.2f}σ {estimate.tau_int:8.1f}")  # fmt: skip
    pulls_array = np.array(pulls)
    print(f"{len(pulls)} points: largest |deviation| {np.abs(pulls_array).max():.2f}σ, "
          f"{np.sum(np.abs(pulls_array) > 2)} beyond 2σ, {np.sum(np.abs(pulls_array) > 3)} beyond 3σ; "
          f"mean deviation {pulls_array.mean():+.2f}σ, rms {np.sqrt(np.mean(pulls_array**2)):.2f}σ (1 expected)")
    save(plots.plot_schwinger_dyson(results), out_dir / "schwinger_dyson.png")


def large_n(outcome: mvl.ScanResult, out_dir: Path) -> None:
    limits = {g2: large_n_trace_d2(g2) for g2 in LN_G2}
    results = select(outcome, 0, 1, LN_DIMS, LN_G2, LN_SWEEPS)
    print("\n== 2. Type (0, 1), g4 = 1: <Tr D^2>/N^2 against the large-N saddle point")
    print("saddle point self-check, (2 g2 Tr D^2 + 4 g4 Tr D^4)/N^2 (exactly 1): "
          + ", ".join(f"{large_n_schwinger_dyson(g2):.6f}" for g2 in LN_G2 if g2 > -4 * math.sqrt(2)))  # fmt: skip
    for g2 in LN_G2:
        members = sorted((r for r in results if r.parameters.g2 == g2), key=lambda r: r.parameters.dim)
        n = np.array([r.parameters.dim for r in members], dtype=float)
        estimates = [r.estimate("trace_d2") for r in members]
        y = np.array([e.mean for e in estimates]) / n**2
        dy = np.array([e.error for e in estimates]) / n**2
        region = "two-cut" if g2 < -4 * math.sqrt(2) else "one-cut"
        print(f"g2 = {g2:g} ({region}), large-N limit {limits[g2]:.4f}:")
        for size, value, error in zip(n, y, dy):
            dev = value - limits[g2]
            print(f"   N = {size:2.0f}: {mvl.analysis.format_with_error(value, error):>20}"
                  f"   deviation {dev:+.5f} = {dev / error:+6.1f}σ   N^2 x deviation {size**2 * dev:+.3f} ± {size**2 * error:.3f}")  # fmt: skip
        # Weighted least squares y = L + c/N^2 (L free), and y = limit + c/N^2.
        design = np.column_stack((np.ones_like(n), 1.0 / n**2))
        (level, slope), cov, chi2 = _wls(design, y, dy)
        dof = n.size - 2
        (slope_fixed,), cov_fixed, chi2_fixed = _wls(design[:, 1:], y - limits[g2], dy)
        print(f"   fit L + c/N^2: L = {mvl.analysis.format_with_error(level, math.sqrt(cov[0, 0]))} "
              f"({(level - limits[g2]) / math.sqrt(cov[0, 0]):+.1f}σ from the limit), "
              f"c = {mvl.analysis.format_with_error(slope, math.sqrt(cov[1, 1]))}, chi2/dof = {chi2:.1f}/{dof}")  # fmt: skip
        print(f"   fit limit + c/N^2: c = {mvl.analysis.format_with_error(slope_fixed, math.sqrt(cov_fixed[0, 0]))}, "
              f"chi2/dof = {chi2_fixed:.1f}/{n.size - 1}")  # fmt: skip
    save(plots.plot_large_n(results, limits), out_dir / "large_n_type01.png")


def _wls(design: np.ndarray, y: np.ndarray, dy: np.ndarray) -> tuple[np.ndarray, np.ndarray, float]:
    """Weighted least squares: parameters, their covariance and chi^2."""
    w = 1.0 / dy**2
    normal = design.T @ (design * w[:, None])
    cov = np.linalg.inv(normal)
    params = cov @ (design.T @ (w * y))
    chi2 = float(np.sum(w * (y - design @ params) ** 2))
    return params, cov, chi2


def transition(outcome: mvl.ScanResult, out_dir: Path) -> None:
    results = select(outcome, 1, 0, TR_DIMS, TR_G2, TR_SWEEPS)
    print("\n== 3. Type (1, 0), g4 = 1, across the transition: susceptibility chi = var(Tr D^2)/N^2")
    print(f"{'g2':>6} " + " ".join(f"{'N = ' + str(n) + ': Tr D^2/N^2':>22} {'chi':>14} {'tau':>6}" for n in TR_DIMS))
    table = {(r.parameters.dim, r.parameters.g2): r for r in results}
    for g2 in TR_G2:
        cells = []
        for n in TR_DIMS:
            r = table[(n, g2)]
            e, chi = r.estimate("trace_d2"), r.estimate("susceptibility")
            cells.append(f"{mvl.analysis.format_with_error(e.mean / n**2, e.error / n**2):>22} "
                         f"{mvl.analysis.format_with_error(chi.mean, chi.error):>14} {e.tau_int:6.0f}")  # fmt: skip
        print(f"{g2:6.2f} " + " ".join(cells))
    for n in TR_DIMS:
        chis = [(table[(n, g2)].estimate("susceptibility"), g2) for g2 in TR_G2]
        peak, where = max(chis, key=lambda c: c[0].mean)
        print(f"N = {n:2d}: peak of chi at g2 = {where:g}: {mvl.analysis.format_with_error(peak.mean, peak.error)}")
    figure = Figure(figsize=(7.0, 7.6), layout="constrained")
    top, bottom = figure.subplots(2, 1, sharex=True)
    plots.plot_scan(results, "trace_d2", ax=top, per_n2=True)
    plots.plot_scan(results, "susceptibility", ax=bottom)
    top.set_xlabel("")
    top.set_title("type (1, 0), $g_4$ = 1", fontsize=10)
    save(figure, out_dir / "transition_type10.png")


def save(figure: Figure, path: Path) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=110)
    print(f"wrote {path.relative_to(ROOT) if path.is_relative_to(ROOT) else path}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, help="processes of the pool (default: one per core)")
    parser.add_argument("--executor", choices=("process", "mpi"), default="process")
    parser.add_argument("--data", type=Path, default=ROOT / "build" / "validation" / "validation.h5",
                        help="where the scan is stored (default build/validation/validation.h5)")  # fmt: skip
    parser.add_argument("--analyse-only", action="store_true", help="re-analyse --data without running chains")
    parser.add_argument("--out-dir", type=Path, default=ROOT / "docs", help="directory of the figures (default docs/)")
    args = parser.parse_args()
    started = time.perf_counter()
    outcome = mvl.load_scan(args.data) if args.analyse_only else run(args)
    if not outcome.ok:
        for failure in outcome.failures:
            print(f"failed: {failure}")
    with warnings.catch_warnings():
        warnings.simplefilter("always", mvl.ShortChainWarning)  # chains too short for their tau_int
        warnings.formatwarning = lambda message, *rest, **options: f"   warning: {message}\n"
        schwinger_dyson(outcome, args.out_dir)
        large_n(outcome, args.out_dir)
        transition(outcome, args.out_dir)
    print(f"\ntotal {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
