"""Coverage of the multicanonical errors: which jackknife units are honest.

Many independent short runs of the toy with a known density of states
(tests/python/mvl/multicanonical/test_mvl_multicanonical_toy.py: T = 0 .. 39,
two phases 20 apart at g2 = 2 with a barrier of 3), each of ``walkers``
walkers under one W (ln n plus bumps) or over three windows with exchange.
For every run: <T>, chi = var T at g2 = 1.95, 2.0, 2.05, and the
equal-height point, latent gap and barrier Delta F, each with its jackknife
error from

- time blocks: the same stretch of every walker, 4 tau_int long (the errors
  before windows);
- chain blocks: blocks of each chain holding at least 2 round trips (the
  run's errors now);
- chains: one unit per chain.

Prints, per method and quantity, the fraction of |pull| < 1 and < 2 and the
RMS pull (0.68, 0.95 and 1 for honest Gaussian errors).

    python bench/muca_coverage.py [runs] [steps]
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python" / "mvl" / "multicanonical"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python" / "mvl"))

from test_mvl_multicanonical_windows import BINS, EXACT, SITES, exact_moments, windowed_walk  # noqa: E402

from mvl.multicanonical.canonical import (Samples, block_length, chain_blocks, coexistence, moments,  # noqa: E402
                                          round_trips, time_blocks)
from mvl.multicanonical.weight import WeightTable  # noqa: E402
from mvl.multicanonical.windows import Mixture, layout, piece  # noqa: E402

GRID = np.array([1.95, 2.0, 2.05])
EDGES = np.arange(BINS + 1) - 0.5


def exact_coexistence() -> tuple[float, float, float]:
    """The equal-height point, gap and barrier of the exact P, found by the same
    peak finder as the runs' (smoothed P, parabolic peaks)."""
    samples = Samples(SITES[None, :].astype(float), np.zeros((1, BINS)), EXACT, 1, 0.0)
    # exact P as if every site were sampled once under W = ln n: weights exp(ln n - g2 T - (ln n - W)) = exact
    found = coexistence(samples, (1.8, 2.2), EDGES, time_blocks((1, BINS), 1))
    assert found is not None
    return found.g2.mean, found.latent_gap.mean, found.barrier.mean


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    steps = int(sys.argv[2]) if len(sys.argv) > 2 else 16_000
    walkers = 8
    exact_curve = np.array([exact_moments(g2)[[0, 2]] for g2 in GRID]).T
    exact_point = np.array(exact_coexistence())
    bumped = WeightTable(0.0, BINS - 1.0, EXACT.values + 0.8 * np.sin(SITES / 3.0), 2.0, 2.0)
    for windows in (1, 3):
        rng = np.random.default_rng(100 + windows)
        spans = layout(BINS, windows, 0.5)
        pieces = [piece(bumped, span, BINS) for span in spans]
        chains = walkers // windows if windows > 1 else walkers
        total = chains * windows
        started = time.perf_counter()
        place = np.stack([np.arange(total).reshape(windows, chains) + r * total for r in range(runs)], axis=1)
        place = place.reshape(windows, runs * chains)
        t = np.repeat(np.repeat([(s + e) // 2 for s, e in spans], chains)[None, :], runs, axis=0).ravel()
        path, _, _, _ = windowed_walk(pieces, steps, rng, t, place)
        walked = time.perf_counter() - started
        pulls: dict[str, list[np.ndarray]] = {"time blocks": [], "chain blocks": [], "chains": []}
        for run in range(runs):
            series = path[run * total : (run + 1) * total]
            chain = np.arange(total) % chains
            trips = np.bincount(chain, weights=[round_trips(row, 10, 30) for row in series])
            fixed = Mixture(pieces, np.full(windows, series.size / windows), series) if windows > 1 else bumped
            samples = Samples(series, series**2, fixed, 1, 0.0, tuple(pieces) if windows > 1 else ())
            schemes = {
                "time blocks": time_blocks(series.shape, block_length(series, 20)),
                "chain blocks": chain_blocks(chain, steps, max(1, min(int(trips.min()) // 2, 20 // chains))),
                "chains": chain_blocks(chain, steps, 1),
            }
            for name, units in schemes.items():
                values, errors, _ = moments(samples, GRID, units)
                curve = ((values[[0, 2]] - exact_curve) / errors[[0, 2]]).ravel()
                found = coexistence(samples, (1.8, 2.2), EDGES, units)
                point = np.full(3, np.nan) if found is None else (
                    (np.array([found.g2.mean, found.latent_gap.mean, found.barrier.mean]) - exact_point)
                    / np.array([found.g2.error, found.latent_gap.error, found.barrier.error]))
                pulls[name].append(np.concatenate([curve, point]))
        print(f"\n{windows} window(s), {chains} chains of {windows} walker(s), {runs} runs of {steps} steps "
              f"(walks {walked:.0f} s); mean round trips per walker "
              f"{np.mean([round_trips(row, 10, 30) for row in path]):.1f}")  # fmt: skip
        labels = ["<T> 1.95", "<T> 2.0", "<T> 2.05", "chi 1.95", "chi 2.0", "chi 2.05", "g2 equal", "gap", "Delta F"]
        for name, rows in pulls.items():
            table = np.abs(np.array(rows))
            print(f"  {name:12s} {'quantity':10s} {'|p|<1':>6s} {'|p|<2':>6s} {'rms':>6s}")
            for k, label in enumerate(labels):
                column = table[:, k][np.isfinite(table[:, k])]
                print(f"  {'':12s} {label:10s} {np.mean(column < 1):6.2f} {np.mean(column < 2):6.2f} "
                      f"{np.sqrt(np.mean(column**2)):6.2f}")  # fmt: skip
            every = table[np.isfinite(table)]
            print(f"  {'':12s} {'all':10s} {np.mean(every < 1):6.2f} {np.mean(every < 2):6.2f} "
                  f"{np.sqrt(np.mean(every**2)):6.2f}")  # fmt: skip


if __name__ == "__main__":
    main()
