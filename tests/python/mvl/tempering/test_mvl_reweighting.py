"""Multi-histogram reweighting against the exactly solvable Gaussian ensemble."""

import numpy as np
import pytest

import mvl
import mvl_tolerances as tol
from mvl_helpers import gaussian_condensate
from mvl.tempering.reweighting import mbar_free_energies, reweight
from mvl.tempering import run_tempering

LADDER = [0.5, 0.7, 1.0, 1.4, 2.0]
P, Q, DIM = 1, 1, 3


@pytest.fixture(scope="module")
def gaussian_tempering():
    # g4 = 0: exp(-g2 Tr D^2) is Gaussian in the K = n N^2 - n_L real degrees
    # of freedom, so Z(g2) ~ g2^(-K/2), <Tr D^2> = K/(2 g2), var = K/(2 g2^2).
    return run_tempering(P, Q, DIM, LADDER, 0.0, sweeps=8000, thermalization=400, measure_every=2, seed=21,
                         tune_interval=40, workers=2, progress=False)  # fmt: skip


def test_free_energies_are_those_of_the_gaussian(gaussian_tempering):
    k = mvl.proposals_per_sweep(P, Q, DIM)
    t2 = np.concatenate([c.trace_d2 for c in gaussian_tempering.chains])
    reduced = np.array(LADDER)[:, None] * t2[None, :]
    counts = np.array([c.measurements for c in gaussian_tempering.chains])
    f = mbar_free_energies(reduced, counts)
    exact = k / 2 * np.log(np.array(LADDER) / LADDER[0])  # -log Z_k + log Z_0
    assert f == pytest.approx(exact, abs=0.1)


def test_reweighted_curves_follow_the_exact_ones_between_the_rungs(gaussian_tempering):
    k = mvl.proposals_per_sweep(P, Q, DIM)
    grid = np.linspace(0.5, 2.0, 31)
    curve = reweight(gaussian_tempering, grid)
    pulls_d2 = (curve.trace_d2 - k / (2 * grid)) / curve.trace_d2_error
    pulls_chi = (curve.susceptibility - k / (2 * grid**2) / DIM**2) / curve.susceptibility_error
    assert np.abs(pulls_d2).max() < tol.SD_SIGMAS
    assert np.abs(pulls_chi).max() < tol.SD_SIGMAS
    assert (curve.trace_d2_error / curve.trace_d2).max() < 0.05  # the check has power
    # Monotonic chi has no interior maximum.
    assert curve.peaks == []


def test_reweighted_condensate_follows_the_exact_one_between_the_rungs(gaussian_tempering):
    grid = np.linspace(0.55, 1.9, 7)
    curve = reweight(gaussian_tempering, grid)
    exact = np.array([gaussian_condensate(P, Q, DIM, g2) for g2 in grid]).T
    for values, errors, expected in ((curve.condensate, curve.condensate_error, exact[0]),
                                     (curve.condensate_susceptibility, curve.condensate_susceptibility_error, exact[1]),
                                     (curve.binder_cumulant, curve.binder_cumulant_error, 0.0)):  # fmt: skip
        assert np.abs((values - expected) / errors).max() < tol.SD_SIGMAS
    assert (curve.condensate_error / curve.condensate).max() < 0.05  # the check has power


def test_a_scan_of_independent_chains_reweights_too(gaussian_tempering):
    k = mvl.proposals_per_sweep(P, Q, DIM)
    outcome = mvl.scan([(P, Q, DIM, g2, 0.0) for g2 in LADDER], sweeps=6000, thermalization=300, measure_every=2,
                       tune=True, tune_interval=30, seed=4, executor=mvl.InProcessExecutor(), progress=False)  # fmt: skip
    curve = reweight(outcome, [0.6, 1.2, 1.7])
    assert np.abs((curve.trace_d2 - k / (2 * curve.g2)) / curve.trace_d2_error).max() < tol.SD_SIGMAS


def two_level_density(g2, t):
    """A density of states with two levels of Tr D^2 (T2 near 1 and near 3,
    T4 = T2^2), weighted by exp(-g2 T2 - T4): the upper level takes over
    near g2 = -4, where var(T2) peaks."""
    omega = np.exp(-((t - 1) ** 2) / 0.18) + np.exp(-((t - 3) ** 2) / 0.18)
    w = omega * np.exp(-g2 * t - t**2)
    return w / w.sum()


def test_peak_of_a_known_curve_is_found():
    rng = np.random.default_rng(17)
    t = np.linspace(-1.0, 5.0, 6001)
    chains = []
    for g2 in (-5.0, -4.5, -4.0, -3.5, -3.0):
        parameters = mvl.ChainParameters(1, 0, 1, g2, 1.0, 8000, 0, 1, 0.2, False, 0.4, 10, 1, False)
        samples = rng.choice(t, size=8000, p=two_level_density(g2, t))
        chains.append(mvl.ChainResult(parameters, sweep=np.arange(1, 8001), trace_d2=samples, trace_d4=samples**2,
                                      acceptance=np.ones(8000), action=g2 * samples + samples**2))  # fmt: skip
    grid = np.linspace(-5.0, -3.0, 161)
    curve = reweight(chains, grid)
    exact = np.array([np.sum(two_level_density(g, t) * t**2) - np.sum(two_level_density(g, t) * t) ** 2 for g in grid])
    (peak,) = curve.peaks
    assert abs(peak.g2.mean - grid[np.argmax(exact)]) < tol.SD_SIGMAS * peak.g2.error
    assert abs(peak.chi.mean - exact.max()) < tol.SD_SIGMAS * peak.chi.error
    assert peak.g2.error < 0.05 and peak.chi.error < 0.05 * exact.max()  # the check has power


@pytest.mark.parametrize(
    ("source", "message"),
    [([], "two couplings"), ("mixed", "one type and size"), ("short", "too few measurements")],
)
def test_unusable_input_is_refused(gaussian_tempering, source, message):
    chains = gaussian_tempering.chains
    if source == "mixed":
        other = mvl.run_chain(1, 0, 3, 1.0, 0.0, sweeps=100, thermalization=0, seed=1, progress=False)
        source = [chains[0], other]
    elif source == "short":
        source = chains
        with pytest.raises(ValueError, match=message):
            reweight(source, blocks=10_000)
        return
    with pytest.raises(ValueError, match=message):
        reweight(source)
