"""The recursion of W and the canonical reweighting on a toy with a known density of states.

The toy's "Tr D^2" is an integer T = 0 .. 39 with density of states
n(T) = exp(2 T - V(T)), V a double well with minima at T = 10 and 30 and a
barrier of height 3 at T = 20. At g2 = 2 the canonical distribution
exp(-V(T)) has two equal peaks 20 apart with ln(P_max / P_min) = 3 between
them: a first-order transition in miniature, with every answer exact.
"""

import math
import warnings

import numpy as np
import pytest

import mvl
from mvl.multicanonical import MulticanonicalParameters, MulticanonicalResult, TunnellingWarning
from mvl.multicanonical.canonical import Samples, block_length, chain_blocks, coexistence, moments, round_trips
from mvl.multicanonical.weight import BergRecursion, WangLandau, WeightTable, flatness, histogram
from mvl_tolerances import MUCA_PHASE_REL, MUCA_TOY_SIGMAS, MUCA_TOY_WEIGHT_ABS

SITES = np.arange(40)
G2_C = 2.0


def potential(t):
    return 3.0 * (((t - 20.0) / 10.0) ** 2 - 1.0) ** 2


LOG_DENSITY = G2_C * SITES - potential(SITES)


def walk(weight, steps, walkers, rng, start):
    """Metropolis walkers on the sites with weight n(T) exp(-W(T)), steps of +-1; T after each step."""
    log_target = LOG_DENSITY - weight(SITES.astype(float))
    t = np.broadcast_to(start, (walkers,)).copy()
    path = np.empty((walkers, steps))
    for step in range(steps):
        proposal = t + rng.choice((-1, 1), size=walkers)
        inside = (proposal >= 0) & (proposal < SITES.size)
        delta = np.where(inside, log_target[np.clip(proposal, 0, SITES.size - 1)] - log_target[t], -np.inf)
        t = np.where(np.log(rng.uniform(size=walkers)) < delta, proposal, t)
        path[:, step] = t
    return path


@pytest.fixture(scope="module")
def converged():
    """The run's recursion on the toy: Wang-Landau down to ln f = 0.05, then
    Berg's iterations under a fixed W until one gives a flat histogram."""
    rng = np.random.default_rng(2026)
    explore = WangLandau(WeightTable(0.0, 39.0, G2_C * SITES, G2_C, G2_C), 0.2)  # canonical at g2_c: stuck in one well
    t = np.full(4, 10)
    while explore.modification > 0.05:
        for _ in range(100):  # a "sweep": a few steps of every walker, then W is raised where they stand
            t = walk(explore.weight, 5, 4, rng, t)[:, -1].astype(int)
            explore.visit(t)
        explore.reduce_if_flat(0.5)
    refine = BergRecursion(explore.weight)
    for _ in range(20):
        path = walk(refine.weight, 2000, 4, rng, t)
        t = path[:, -1].astype(int)
        counts = histogram(refine.weight, path.ravel())
        if flatness(counts) >= 0.8:
            break
        refine.update(counts)
    production = walk(refine.weight, 40_000, 4, rng, t)
    return refine, production


def test_recursion_finds_the_density_of_states(converged):
    recursion, production = converged
    found = recursion.weight.values - recursion.weight.values.mean()
    exact = LOG_DENSITY - LOG_DENSITY.mean()
    assert np.max(np.abs(found - exact)) < MUCA_TOY_WEIGHT_ABS
    assert flatness(histogram(recursion.weight, production.ravel())) > 0.5
    assert min(round_trips(row, 10, 30) for row in production) >= 10


@pytest.mark.parametrize("g2", [1.9, 2.0, 2.1])
def test_reweighted_averages_are_the_canonical_ones(converged, g2):
    recursion, production = converged
    samples = Samples(production, production**2, recursion.weight, dim=1, g4=0.0)
    length = block_length(production, 20)
    values, errors, _ = moments(samples, np.array([g2]), length)
    p = np.exp(LOG_DENSITY - g2 * SITES - np.max(LOG_DENSITY - g2 * SITES))
    p /= p.sum()
    exact = [p @ SITES, p @ SITES**2, p @ SITES**2 - (p @ SITES) ** 2]  # <T>, <T^2> (as "Tr D^4"), var T
    np.testing.assert_array_less(np.abs(values[:, 0] - exact), MUCA_TOY_SIGMAS * errors[:, 0])


def test_equal_height_point_gap_and_barrier_are_exact(converged):
    recursion, production = converged
    samples = Samples(production, np.zeros_like(production), recursion.weight, dim=1, g4=0.0)
    edges = np.arange(41) - 0.5
    found = coexistence(samples, (1.8, 2.2), edges, block_length(production, 20))
    assert found is not None
    for estimate, exact in ((found.g2, G2_C), (found.latent_gap, 20.0), (found.barrier, 3.0)):
        assert abs(estimate.mean - exact) < MUCA_TOY_SIGMAS * estimate.error, (estimate, exact)


def test_equal_height_point_is_found_where_two_peaks_last_less_than_a_step_of_the_scan(converged):
    # P has two peaks for |g2 - 2| < 0.3 or so; across a bracket of 80 the coarse
    # scan steps by 1, so that only its point g2 = 2 itself has two peaks, and the
    # fine one by 0.2.
    recursion, production = converged
    samples = Samples(production, np.zeros_like(production), recursion.weight, dim=1, g4=0.0)
    edges, length = np.arange(41) - 0.5, block_length(production, 20)
    narrow = coexistence(samples, (1.8, 2.2), edges, length)
    wide = coexistence(samples, (G2_C - 40.0, G2_C + 40.0), edges, length)
    assert narrow is not None and wide is not None
    assert abs(wide.g2.mean - narrow.g2.mean) < 1e-5  # the bisection's tolerance is 1e-6
    assert wide.barrier.mean == pytest.approx(narrow.barrier.mean, rel=1e-3)


def test_round_trips_count_walks_between_the_thresholds():
    series = np.array([5, 12, 31, 25, 9, 31, 30, 8, 20], dtype=float)
    assert round_trips(series, 10, 30) == 2  # 5 -> 31 -> 9 -> 31 -> 8: four passages
    assert round_trips(np.full(5, 15.0), 10, 30) == 0


def two_phases_with_an_empty_valley(rng):
    """Two walkers under W = G2_C T with samples about T = 10 and 30 only, as
    walkers that never crossed would leave them: P at G2_C has two equal peaks
    and no sample between 16 and 24."""
    return clusters_apart(rng.integers(0, 2, (2, 2000)).astype(bool), rng)


def clusters_apart(phase, rng):
    """T about 30 where ``phase`` is True, about 10 elsewhere, none within 5 of 20."""
    t = np.clip(np.rint(np.where(phase, 30.0, 10.0) + rng.normal(0.0, 1.5, phase.shape)), 0, 39)
    return np.where(np.abs(t - 20) < 5, np.where(t < 20, 15.0, 25.0), t)


@pytest.mark.parametrize("filled", [False, True])
def test_an_empty_valley_leaves_the_barrier_unmeasured(filled):
    t = two_phases_with_an_empty_valley(np.random.default_rng(3))
    if filled:  # the valley is visited in one block of walker 0 only: the barrier, but not its error, is measured
        t[0, 1900:1960] = np.repeat(np.arange(16, 25), 7)[:60]
    weight = WeightTable(0.0, 39.0, G2_C * SITES.astype(float), G2_C, G2_C)
    samples = Samples(t, np.zeros_like(t), weight, dim=1, g4=0.0)
    found = coexistence(samples, (1.9, 2.1), np.arange(41) - 0.5, chain_blocks([0, 1], 2000, 5))
    assert found is not None and abs(found.g2.mean - G2_C) < 0.05 and found.latent_gap.mean == pytest.approx(20, abs=1)
    assert math.isfinite(found.barrier.mean) == filled
    assert found.barrier.error == math.inf


@pytest.mark.parametrize("high_phase_in_one_block", [False, True])
def test_jackknife_replicas_that_lose_a_peak_are_said_to_be_missing_from_the_errors(high_phase_in_one_block):
    # Walker 1 holds the phase of large T; in the second case only in the first
    # of its five blocks, so that the replica without that block has one peak.
    phase = np.zeros((2, 2000), dtype=bool)
    phase[1, : 400 if high_phase_in_one_block else None] = True
    t = clusters_apart(phase, np.random.default_rng(5))
    weight = WeightTable(0.0, 39.0, G2_C * SITES.astype(float), G2_C, G2_C)
    samples = Samples(t, np.zeros_like(t), weight, dim=1, g4=0.0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        found = coexistence(samples, (1.5, 2.5), np.arange(41) - 0.5, chain_blocks([0, 1], 2000, 5))
    assert found is not None
    lost = [str(w.message) for w in caught if issubclass(w.category, TunnellingWarning)]
    assert len(lost) == int(high_phase_in_one_block), lost
    assert all(message.startswith("1 of 10 jackknife replicas") for message in lost)


# The heat kernel of each phase. The toy's samples carry spectra of six
# eigenvalues: about 0 in the phase of small T, about +-1.5 in that of large T.
HEAT_KERNEL_T = np.geomspace(0.05, 5.0, 7)


def phase_spectra(phase, rng):
    shape = (*phase.shape, 6)
    centres = np.where(phase[..., None], 1.5 * rng.choice((-1.0, 1.0), size=shape), 0.0)
    return centres + rng.normal(0.0, 0.4, shape)


def heat_kernel_sums(spectra):
    """sum_i lambda_i^{2r} e^{-t lambda_i^2}, r = 0, 1, 2, shape (..., 3, T)."""
    lam2 = spectra[..., None, :] ** 2
    weights = np.exp(-HEAT_KERNEL_T[:, None] * lam2)
    return np.stack([np.sum(weights * lam2**r, axis=-1) for r in range(3)], axis=-2)


# Samples in each cluster: a multiple of every jackknife bin of 1 .. 6 samples,
# so that the spectral dimension of a cluster's spectra (from whole bins)
# uses every one of them.
CLUSTER_SIZE = 1020


@pytest.fixture(scope="module")
def two_phase_run():
    """A run of two walkers under W = G2_C T over the toy's two separated
    clusters, with the spectra of the samples and the cluster of each."""
    rng = np.random.default_rng(17)
    phase = rng.permutation(np.repeat([False, True], CLUSTER_SIZE)).reshape(2, CLUSTER_SIZE)
    t = clusters_apart(phase, rng)
    spectra = phase_spectra(phase, rng)
    par = MulticanonicalParameters(p=1, q=0, dim=1, g2_range=(1.9, 2.1), g4=0.0, sweeps=t.shape[1], thermalization=0,
                                   measure_every=1, seed=0, walkers=2, start="identity", scale=1.0, bins=40,
                                   iteration_sweeps=1, max_iterations=1, flatness=0.5, modification=0.2,
                                   final_modification=0.01, range_sweeps=20, t2_range=None, eigenvalue_sweeps=0,
                                   heat_kernel_t=tuple(HEAT_KERNEL_T))  # fmt: skip
    weight = WeightTable(0.0, 39.0, G2_C * SITES.astype(float), G2_C, G2_C)
    result = MulticanonicalResult(par, weight, 1.0, (30.0, 10.0), trace_d2=t, trace_d4=np.zeros_like(t),
                                  acceptance=np.ones_like(t), heat_kernel=heat_kernel_sums(spectra))  # fmt: skip
    return result, phase, spectra


def split(result, g2):
    """The phases at g2; the only warning is that of the empty valley."""
    with pytest.warns(TunnellingWarning) as caught:
        phases = result.heat_kernel_by_phase(g2)
    assert all("empty valley" in str(w.message) for w in caught)
    return phases


@pytest.mark.parametrize("g2", [None, 1.95, 2.05])
def test_each_phase_is_the_weighted_average_over_its_own_cluster(two_phase_run, g2):
    result, phase, _ = two_phase_run
    phases = split(result, g2)
    at = phases.coexistence.g2.mean if g2 is None else g2
    assert phases.g2 == at and 16 <= phases.valley <= 24
    factors = np.exp((G2_C - at) * result.trace_d2)  # exp(W(T) - g2 T) with W = G2_C T
    for found, members in ((phases.ordered, phase), (phases.disordered, ~phase)):
        w = factors[members]
        direct = np.tensordot(w, result.heat_kernel[members][:, 0], axes=1) / w.sum()
        np.testing.assert_allclose(found.heat_kernel, direct, rtol=MUCA_PHASE_REL)
        assert found.probability.mean == pytest.approx(w.sum() / factors.sum(), rel=MUCA_PHASE_REL)
        assert found.units == 20 and np.all(found.heat_kernel_error > 0) and found.probability.error > 0


def test_at_equal_weights_each_phase_has_the_spectral_dimension_of_its_cluster(two_phase_run):
    result, phase, spectra = two_phase_run
    phases = split(result, G2_C)  # W = G2_C T: every sample weighs the same
    for found, members in ((phases.ordered, phase), (phases.disordered, ~phase)):
        cluster = spectra[members]
        ds, vs = mvl.spectral_dimension(cluster, HEAT_KERNEL_T), mvl.spectral_variance(cluster, HEAT_KERNEL_T)
        assert CLUSTER_SIZE % ds.bin_size == 0 and found.spectral_dimension.measurements == CLUSTER_SIZE
        np.testing.assert_allclose(found.spectral_dimension.value, ds.value, rtol=MUCA_PHASE_REL)
        np.testing.assert_allclose(found.spectral_variance.value, vs.value, rtol=MUCA_PHASE_REL)
    # The phases differ: eigenvalues off the origin see a higher dimension at small t.
    assert phases.ordered.spectral_dimension.value[0] > 2 * phases.disordered.spectral_dimension.value[0]


def test_errors_from_too_few_units_warn(two_phase_run):
    result, _, _ = two_phase_run
    with pytest.warns(TunnellingWarning, match="rest on 2 jackknife units"):
        found = result.reweighted_heat_kernel(G2_C, blocks=2)  # one block of each of the two walkers
    assert found.units == 2
