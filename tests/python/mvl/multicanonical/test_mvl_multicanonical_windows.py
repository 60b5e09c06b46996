"""Windows of the multicanonical range, and the coverage of the errors, on the
toy with a known density of states (see test_mvl_multicanonical_toy).

Walkers step by +-1 under their window's weight; after every step the
walkers of neighbouring windows of each chain may exchange windows, as the
run's walkers do after every sweep.
"""

import warnings

import numpy as np
import pytest

from mvl.multicanonical.canonical import Samples, chain_blocks, moments, round_trips
from mvl.multicanonical.weight import BergRecursion, WangLandau, WeightTable, flatness, histogram
from mvl.multicanonical.windows import WALL_RISE, Mixture, join, layout, logsumexp, piece, swap_windows
from mvl_tolerances import (MUCA_COVERAGE_ONE, MUCA_COVERAGE_RMS, MUCA_COVERAGE_TWO, MUCA_JOIN_ABS, MUCA_MIXTURE_ABS, MUCA_TOY_SIGMAS,
                            MUCA_TOY_WEIGHT_ABS)  # fmt: skip
from test_mvl_multicanonical_toy import G2_C, LOG_DENSITY, SITES

BINS = SITES.size
EXACT = WeightTable(0.0, BINS - 1.0, LOG_DENSITY - LOG_DENSITY.min(), G2_C, G2_C)


def exact_moments(g2, log_weight=None):
    """<T>, <T^2> and var T of exp(ln n - g2 T) (or of exp(ln n - W), for a window)."""
    log_p = LOG_DENSITY - (g2 * SITES if log_weight is None else log_weight)
    p = np.exp(log_p - log_p.max())
    p /= p.sum()
    return np.array([p @ SITES, p @ SITES**2, p @ SITES**2 - (p @ SITES) ** 2])


class OnSites:
    """A weight looked up at the sites (the walkers never leave them): fast exchanges."""

    def __init__(self, weight):
        self.values = weight(SITES.astype(float))

    def __call__(self, t):
        return self.values[np.asarray(t, dtype=np.int64)]


def windowed_walk(pieces, steps, rng, t, place, counter=0):
    """``steps`` steps of every walker (walker place[j, c] of chain c in window j), each followed by
    one round of exchanges. Returns T and the window of every walker after each step, and t, place."""
    on_sites = [OnSites(w) for w in pieces]
    targets = np.array([LOG_DENSITY - w.values for w in on_sites])
    windows, chains = place.shape
    path, label = np.empty((t.size, steps)), np.empty((t.size, steps), dtype=np.int64)
    for step in range(steps):
        window = np.argsort(place.ravel()) // chains
        proposal = t + rng.choice((-1, 1), size=t.size)
        inside = (proposal >= 0) & (proposal < BINS)
        delta = np.where(inside, targets[window, np.clip(proposal, 0, BINS - 1)] - targets[window, t], -np.inf)
        t = np.where(np.log(rng.uniform(size=t.size)) < delta, proposal, t)
        path[:, step], label[:, step] = t, window
        if windows > 1:
            place, _ = swap_windows(on_sites, place, t, (counter + step) % 2,
                                    rng.uniform(size=(windows - 1, chains)))  # fmt: skip
    return path, label, t, place


@pytest.mark.parametrize("bins, windows, overlap", [(40, 1, 0.5), (40, 2, 0.5), (40, 3, 0.5), (40, 4, 0.75),
                                                    (24, 3, 0.3), (200, 8, 0.6)])  # fmt: skip
def test_windows_cover_the_range_with_equal_overlapping_pieces(bins, windows, overlap):
    spans = layout(bins, windows, overlap)
    assert len(spans) == windows and spans[0][0] == 0 and spans[-1][1] == bins
    assert len({stop - start for start, stop in spans}) == 1
    for (_, stop), (start, _) in zip(spans, spans[1:]):
        assert stop - start >= 2
        width = spans[0][1] - spans[0][0]
        assert abs((stop - start) / width - overlap) < 0.5 if windows > 1 else True
    with pytest.raises(ValueError, match="fewer than 2 bins"):
        layout(10, 6, 0.05)


@pytest.mark.parametrize("slope", [-40.0, 40.0])
def test_walls_hold_the_flat_density_inside_however_steep_w(slope):
    # W falls (or rises) by 400 a bin, far more than WALL_RISE: ln n = W, flat under W,
    # must still fall by WALL_RISE a bin beyond every inner end of a window.
    nodes = np.linspace(0.0, 390.0, 40)
    whole = WeightTable(0.0, 390.0, slope * nodes - min(0.0, slope * 390.0), slope, slope)
    pieces = [piece(whole, span, 40) for span in layout(40, 3, 0.5)]
    for j, window in enumerate(pieces):
        ends = ([window.t_first, window.t_first - 10.0],) if j > 0 else ()
        ends += ([window.t_last, window.t_last + 10.0],) if j < len(pieces) - 1 else ()
        for at_end, a_bin_beyond in ends:
            t = np.array([at_end, a_bin_beyond])
            log_density = whole(t) - window(t)  # ln n - W_j, up to a constant
            assert log_density[1] - log_density[0] <= -WALL_RISE, (j, at_end)


def test_joining_shifted_exact_pieces_gives_the_exact_weight():
    spans = layout(BINS, 3, 0.5)
    offsets = [0.0, 7.5, -3.25]
    pieces = [piece(EXACT, span, BINS) for span in spans]
    shifted = [WeightTable(p.t_first, p.t_last, p.values + c, p.slope_below, p.slope_above) for p, c in zip(pieces, offsets)]
    joined, error = join(shifted, spans, (G2_C, G2_C))
    np.testing.assert_allclose(joined.values, EXACT.values, atol=1e-12)
    np.testing.assert_allclose(error, 0.0, atol=1e-6)
    assert (joined.t_first, joined.t_last) == (EXACT.t_first, EXACT.t_last)
    assert pieces[1].slope_below < 0 < pieces[1].slope_above  # walls inside the range
    assert (pieces[0].slope_below, pieces[-1].slope_above) == (G2_C, G2_C)  # the canonical slopes at its ends


def test_windows_with_exchange_find_and_join_the_density_of_states():
    """Wang-Landau, then Berg's iterations, in each of three windows, walkers
    exchanging between windows all along; the joined W against ln n."""
    rng = np.random.default_rng(7)
    spans = layout(BINS, 3, 0.5)
    start_weight = WeightTable(0.0, BINS - 1.0, G2_C * SITES, G2_C, G2_C)
    explore = [WangLandau(piece(start_weight, span, BINS), 0.2) for span in spans]
    chains = 3
    place = np.arange(3 * chains).reshape(3, chains)
    t = np.repeat([(s + e) // 2 for s, e in spans], chains)
    counter = 0
    while max(e.modification for e in explore) > 0.05:
        for _ in range(100):
            _, _, t, place = windowed_walk([e.weight for e in explore], 3, rng, t, place, counter)
            counter += 3
            for j, e in enumerate(explore):
                e.visit(t[place[j]])
        for e in explore:
            e.reduce_if_flat(0.5)
    refine = [BergRecursion(e.weight) for e in explore]
    for _ in range(20):
        path, label, t, place = windowed_walk([r.weight for r in refine], 1000, rng, t, place, counter)
        counter += 1000
        counts = [histogram(r.weight, path[label == j]) for j, r in enumerate(refine)]
        if min(flatness(c) for c in counts) >= 0.8:
            break
        for r, c in zip(refine, counts):
            r.update(c)
    joined, error = join([r.weight for r in refine], spans, (G2_C, G2_C))
    found = joined.values - joined.values.mean()
    exact = LOG_DENSITY - LOG_DENSITY.mean()
    assert np.max(np.abs(found - exact)) < MUCA_TOY_WEIGHT_ABS
    assert np.all(error < MUCA_JOIN_ABS)


@pytest.fixture(scope="module")
def windowed_production():
    """Four chains over three windows of a W that is ln n plus bumps (so no
    window is flat), exchanging after every step."""
    rng = np.random.default_rng(11)
    bumped = WeightTable(0.0, BINS - 1.0, EXACT.values + 0.8 * np.sin(SITES / 3.0), G2_C, G2_C)
    spans = layout(BINS, 3, 0.5)
    pieces = [piece(bumped, span, BINS) for span in spans]
    chains = 4
    t = np.repeat([(s + e) // 2 for s, e in spans], chains)
    place = np.arange(3 * chains).reshape(3, chains)
    path, label, _, _ = windowed_walk(pieces, 20_000, rng, t, place)
    return pieces, path, label, chains


def test_exchange_keeps_every_window_at_its_own_distribution(windowed_production):
    pieces, path, label, chains = windowed_production
    chain = np.arange(path.shape[0]) % chains
    for j, w in enumerate(pieces):
        exact = exact_moments(None, w(SITES.astype(float)))
        # per chain, the mean and mean square of T over the samples it drew in window j
        per_chain = np.array([[np.mean(path[(chain == c)[:, None] & (label == j)] ** k) for k in (1, 2)]
                              for c in range(chains)])  # fmt: skip
        mean, error = per_chain.mean(axis=0), per_chain.std(axis=0, ddof=1) / np.sqrt(chains)
        np.testing.assert_array_less(np.abs(mean - exact[:2]), MUCA_TOY_SIGMAS * error)
    # configurations cross the whole range through the exchanges
    assert min(round_trips(row, 10, 30) for row in path) >= 3


def test_pooled_windows_reweight_to_the_canonical_averages(windowed_production):
    pieces, path, _, chains = windowed_production
    counts = np.full(len(pieces), path.size / len(pieces))
    samples = Samples(path, path**2, Mixture(pieces, counts, path), dim=1, g4=0.0, pieces=tuple(pieces))
    units = chain_blocks(np.arange(path.shape[0]) % chains, path.shape[1], 2)
    grid = np.array([1.9, 2.0, 2.1])
    values, errors, _ = moments(samples, grid, units)
    exact = np.array([exact_moments(g2) for g2 in grid]).T
    np.testing.assert_array_less(np.abs(values - exact), MUCA_TOY_SIGMAS * errors)


def test_mixture_of_one_window_is_its_weight():
    t = np.linspace(-5.0, 45.0, 11)
    mixture = Mixture([EXACT], [100.0], SITES.astype(float))
    shift = mixture(t) - EXACT(t)
    np.testing.assert_allclose(shift, shift[0], atol=1e-12)


@pytest.mark.parametrize("windows, rise", [(2, 7.5), (4, 20.0)])
def test_mixture_solves_its_equations_for_windows_far_apart_in_scale(windows, rise):
    # W rises by 3000 and 8000 over the range: the pieces (each starting at 0)
    # have Z_j e^1000 and more apart, as windows at N >= 16 do.
    nodes = np.linspace(0.0, 400.0, 40)
    pieces = [piece(WeightTable(0.0, 400.0, rise * nodes, rise, rise), span, 40) for span in layout(40, windows, 0.5)]
    rng = np.random.default_rng(5)
    t = np.concatenate([rng.uniform(w.t_first, w.t_last, 300) for w in pieces])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        mixture = Mixture(pieces, np.full(windows, 300.0), t)
    # Z_j = sum_n exp(-W_j(T_n) + W_mix(T_n)), relative to Z_0
    log_z = logsumexp(-np.array([w(t) for w in pieces]) + mixture(t)[None, :], axis=1)
    np.testing.assert_allclose(log_z - log_z[0], mixture.log_z, rtol=0, atol=MUCA_MIXTURE_ABS)


def test_errors_cover_the_exact_answers():
    """Many independent short runs under one W (ln n plus bumps): the
    pulls (estimate - exact) / error of <T> and chi at three g2, with the
    errors from blocks of the chains that hold several round trips."""
    runs, walkers, steps = 100, 8, 12_000
    rng = np.random.default_rng(2028)
    bumped = WeightTable(0.0, BINS - 1.0, EXACT.values + 0.8 * np.sin(SITES / 3.0), G2_C, G2_C)
    place = np.arange(runs * walkers)[None, :]
    path, _, _, _ = windowed_walk([bumped], steps, rng, rng.integers(0, BINS, runs * walkers), place)
    grid = np.array([1.95, 2.0, 2.05])
    exact = np.array([exact_moments(g2)[[0, 2]] for g2 in grid]).T
    pulls = []
    for run in range(runs):
        series = path[run * walkers : (run + 1) * walkers]
        trips = min(round_trips(row, 10, 30) for row in series)
        units = chain_blocks(np.arange(walkers), steps, max(1, min(trips // 2, 20 // walkers)))
        values, errors, _ = moments(Samples(series, series**2, bumped, dim=1, g4=0.0), grid, units)
        pulls.append((values[[0, 2]] - exact) / errors[[0, 2]])
    pulls = np.abs(np.array(pulls)).ravel()
    within_one, within_two, rms = np.mean(pulls < 1), np.mean(pulls < 2), np.sqrt(np.mean(pulls**2))
    assert MUCA_COVERAGE_ONE[0] < within_one < MUCA_COVERAGE_ONE[1], (within_one, within_two, rms)
    assert within_two > MUCA_COVERAGE_TWO, (within_one, within_two, rms)
    assert MUCA_COVERAGE_RMS[0] < rms < MUCA_COVERAGE_RMS[1], (within_one, within_two, rms)
