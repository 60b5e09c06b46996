"""Matrix-free D and the stochastic heat-kernel and KPM estimators against exact spectra."""

import numpy as np
import pytest
from mvl_tolerances import (
    COVERAGE_MIN,
    COVERAGE_SEEDS,
    COVERAGE_SIGMAS,
    MATRIX_FREE_REL,
    RTOL_OVERSHOOT,
    STOCHASTIC_SIGMAS,
)
from numpy.polynomial import chebyshev

import _mvl
from mvl import _engine, spectral
from mvl.spectral.stochastic import jackson_kernel, largest_square

TYPES_UP_TO_4 = [(p, m - p) for m in range(1, 5) for p in range(m + 1)]
TYPES_UP_TO_5 = TYPES_UP_TO_4 + [(p, 5 - p) for p in range(6)]


def random_operator(p, q, n, seed):
    dirac = _mvl.DiracOperator(p, q, n)
    _engine.randomize(dirac, seed)
    return dirac


def exact_heat_kernel(dirac, t):
    """K, K', d_s, v_s from the exact spectrum, as in mvl.spectral (with x = lambda^2)."""
    lam2 = np.square(dirac.get_eigenvalues()[:, 0])
    weights = np.exp(-np.outer(t, lam2))
    k = weights.sum(axis=1)
    mean_x = weights @ lam2 / k
    var_x = weights @ (lam2 * lam2) / k - mean_x**2
    return {"K": k, "K'": -k * mean_x, "d_s": 2 * t * mean_x, "v_s": 2 * t * t * var_x}


def plateau_grid(dirac, points=9):
    """From 1/lambda_max^2 to 1/lambda_min^2 (smallest non-zero lambda)."""
    lam2 = np.square(dirac.get_eigenvalues()[:, 0])
    nonzero = lam2[lam2 > 1e-12 * lam2.max()]
    return np.geomspace(1.0 / lam2.max(), 1.0 / nonzero.min(), points)


def estimated(result):
    return {
        "K": (result.value, result.error),
        "K'": (result.first, result.first_error),
        "d_s": (result.spectral_dimension, result.spectral_dimension_error),
        "v_s": (result.spectral_variance, result.spectral_variance_error),
    }


@pytest.mark.parametrize("p, q", TYPES_UP_TO_5)
@pytest.mark.parametrize("n", [2, 3])
def test_matrix_free_dirac_has_the_spectrum_and_traces_of_d(p, q, n):
    """D built column by column from apply_dirac on the unit vectors is Hermitian, has the
    eigenvalues of get_eigenvalues(), and apply_dirac_squared gives Tr D^2 and Tr D^4."""
    dirac = random_operator(p, q, n, seed=10 * p + q + n)
    side = dirac.get_eigenvalues().shape[0]
    units = np.eye(side, dtype=np.complex128)
    dense = _engine.apply_dirac(dirac, units)
    squared = _engine.apply_dirac_squared(dirac, units)
    exact = dirac.get_eigenvalues()[:, 0]
    scale = max(np.abs(exact).max(), 1.0)
    assert np.abs(dense - dense.conj().T).max() <= MATRIX_FREE_REL * scale
    assert np.abs(np.linalg.eigvalsh(dense) - exact).max() <= MATRIX_FREE_REL * scale
    assert np.abs(squared - dense @ dense).max() <= MATRIX_FREE_REL * scale**2
    trace_d2 = _mvl.Action(1, 0).calculate_s(dirac)
    trace_d4 = _mvl.Action(0, 1).calculate_s(dirac)
    assert np.trace(squared).real == pytest.approx(trace_d2, rel=MATRIX_FREE_REL, abs=MATRIX_FREE_REL)
    assert np.vdot(squared, squared).real == pytest.approx(trace_d4, rel=MATRIX_FREE_REL, abs=MATRIX_FREE_REL)


def test_apply_dirac_on_a_single_vector_and_a_wrong_side():
    dirac = random_operator(1, 3, 3, seed=1)
    vector = np.random.default_rng(0).standard_normal(36) + 0j
    np.testing.assert_allclose(_engine.apply_dirac(dirac, vector)[:, 0],
                               _engine.apply_dirac(dirac, np.stack([vector, vector], axis=1))[:, 1], rtol=1e-14)
    with pytest.raises(ValueError, match="36 rows"):
        _engine.apply_dirac(dirac, np.ones((35, 2), dtype=np.complex128))


@pytest.mark.parametrize("p, q", TYPES_UP_TO_4)
def test_heat_kernel_agrees_with_the_exact_spectrum(p, q):
    dirac = random_operator(p, q, 5, seed=100 + 10 * p + q)
    t = plateau_grid(dirac)
    result = spectral.heat_kernel_trace(dirac, t, probes=48, seed=7, rtol=0.02)
    exact = exact_heat_kernel(dirac, t)
    for name, (value, error) in estimated(result).items():
        deviation = np.abs(value - exact[name])
        assert np.all(deviation <= STOCHASTIC_SIGMAS * error), (name, deviation / error)


@pytest.mark.parametrize("p, q, n", [(1, 3, 4), (0, 1, 6), (2, 0, 6)])
def test_reported_errors_cover_the_true_error_in_95_percent_of_seeds(p, q, n):
    """(0, 1) has N exact zero modes of D, which the quadrature must carry with weight 1."""
    dirac = random_operator(p, q, n, seed=5)
    grid = plateau_grid(dirac, points=5)
    t = grid[[0, 2, 4]]
    exact = exact_heat_kernel(dirac, t)
    covered = {name: np.zeros(t.size) for name in exact}
    for seed in range(COVERAGE_SEEDS):
        result = spectral.heat_kernel_trace(dirac, t, probes=64, seed=seed)
        for name, (value, error) in estimated(result).items():
            covered[name] += np.abs(value - exact[name]) <= COVERAGE_SIGMAS * error
    for name, hits in covered.items():
        fraction = hits / COVERAGE_SEEDS
        assert np.all(fraction >= COVERAGE_MIN), (name, fraction)


def test_probe_count_follows_rtol():
    dirac = random_operator(1, 3, 5, seed=2)
    t = plateau_grid(dirac, points=5)
    loose = spectral.heat_kernel_trace(dirac, t, rtol=0.1, seed=1)
    tight = spectral.heat_kernel_trace(dirac, t, rtol=0.03, seed=1)
    assert tight.probes > loose.probes
    for result, rtol in ((loose, 0.1), (tight, 0.03)):
        assert np.all(result.error <= RTOL_OVERSHOOT * rtol * result.value), result.error / result.value


@pytest.mark.parametrize("p, q", [(0, 1), (0, 2), (1, 3)])
def test_infrared_scale_is_the_lowest_nonzero_mode(p, q):
    """With exact zero modes ((0, 1): N of them, (0, 2): d) the smallest non-zero lambda^2 is
    still found, here where the grid reaches t = 30 / lambda_low^2 and the quadrature can
    only converge with the lowest modes."""
    dirac = random_operator(p, q, 5, seed=3)
    lam2 = np.square(dirac.get_eigenvalues()[:, 0])
    nonzero = lam2[lam2 > 1e-12 * lam2.max()]
    t = np.append(plateau_grid(dirac), 30.0 / nonzero.min())
    result = spectral.heat_kernel_trace(dirac, t, probes=8, rtol=1e-3)
    assert result.lowest_nonzero_square == pytest.approx(nonzero.min(), rel=1e-4)
    assert result.infrared_scale() == pytest.approx(1.0 / nonzero.min(), rel=1e-4)
    assert result.largest_square == pytest.approx(lam2.max(), rel=1e-10)


@pytest.mark.parametrize("p, q, n", [(1, 3, 3), (2, 0, 5), (0, 1, 6)])
def test_largest_square_approaches_lambda_max_squared_from_below(p, q, n):
    """Ritz values lie inside the spectrum; a run over the whole space finds its ends."""
    dirac = random_operator(p, q, n, seed=4)
    exact = float(np.max(dirac.get_eigenvalues()[:, 0] ** 2))
    assert largest_square(dirac, np.random.default_rng(0), steps=3) <= exact * (1 + MATRIX_FREE_REL)
    whole = largest_square(dirac, np.random.default_rng(0), steps=10**6)
    assert whole == pytest.approx(exact, rel=MATRIX_FREE_REL)


@pytest.mark.parametrize("kwargs, message", [
    ({"t": [0.1, 0.0]}, "positive"),
    ({"t": [-1.0]}, "positive"),
    ({"t": []}, "non-empty"),
    ({"probes": 0}, "probes"),
    ({"probes": -3}, "probes"),
    ({"probes": 1}, "probes"),
    ({"rtol": 0.0}, "rtol"),
    ({"rtol": -0.1}, "rtol"),
    ({"rtol": 1e-4}, "MAX_PROBES"),
])  # fmt: skip
def test_heat_kernel_refuses_bad_input(kwargs, message):
    dirac = random_operator(1, 1, 4, seed=4)
    arguments = {"t": plateau_grid(dirac, points=3)} | kwargs
    t = arguments.pop("t")
    with pytest.raises(ValueError, match=message):
        spectral.heat_kernel_trace(dirac, t, **arguments)


def exact_kpm_bins(eigenvalues, edges, center, half_width, moments):
    """The Jackson-damped expansion with the exact moments, integrated numerically over each bin in theta."""
    x = (eigenvalues - center) / half_width
    mu = np.array([np.mean(np.cos(k * np.arccos(x))) for k in range(moments)])
    coefficients = jackson_kernel(moments) * mu
    coefficients[1:] *= 2.0
    theta_edges = np.arccos(np.clip((edges - center) / half_width, -1, 1))
    fractions = []
    for high, low in zip(theta_edges[:-1], theta_edges[1:]):
        theta = np.linspace(low, high, 4001)
        fractions.append(np.trapezoid(chebyshev.chebval(np.cos(theta), coefficients), theta) / np.pi)
    return np.array(fractions) / np.diff(edges)


@pytest.mark.parametrize("p, q, n", [(1, 0, 8), (2, 0, 6), (1, 3, 4), (0, 3, 5)])
def test_kpm_density_is_the_kernel_smoothed_exact_density(p, q, n):
    """Hutchinson estimates of the moments are unbiased, so the estimate scatters around
    the same expansion built from the exact eigenvalues."""
    dirac = random_operator(p, q, n, seed=6)
    eigenvalues = dirac.get_eigenvalues()[:, 0]
    edges = np.linspace(eigenvalues.min(), eigenvalues.max(), 13)
    density = spectral.spectral_density_kpm(dirac, edges, probes=32, seed=2)
    reference = exact_kpm_bins(eigenvalues, edges, density.center, density.half_width, density.moments)
    assert np.all(np.abs(density.rho - reference) <= STOCHASTIC_SIGMAS * density.error), (
        (density.rho - reference) / density.error)
    assert np.all(density.half_width >= np.abs(eigenvalues - density.center))


def test_kpm_density_matches_the_histogram_beyond_the_kernel_resolution():
    """Bins much wider than the kernel: each bin's fraction of eigenvalues is off only by the
    eigenvalues within a few kernel widths of its edges, which may leak across."""
    dirac = random_operator(1, 0, 12, seed=8)
    eigenvalues = dirac.get_eigenvalues()[:, 0]
    edges = np.linspace(eigenvalues.min() - 0.5, eigenvalues.max() + 0.5, 9)
    density = spectral.spectral_density_kpm(dirac, edges, moments=400, probes=64, seed=3)
    width = 3.0 * np.pi * density.half_width / density.moments
    counts, _ = np.histogram(eigenvalues, edges)
    near_edge = np.array([np.sum(np.abs(eigenvalues - e) < width) for e in edges])
    allowance = (near_edge[:-1] + near_edge[1:]) / eigenvalues.size
    fraction = density.rho * np.diff(edges)
    assert np.all(np.abs(fraction - counts / eigenvalues.size)
                  <= allowance + STOCHASTIC_SIGMAS * density.error * np.diff(edges))


@pytest.mark.parametrize("kwargs, message", [
    ({"edges": [1.0]}, "edges"),
    ({"edges": [1.0, 0.0]}, "edges"),
    ({"probes": 0}, "probes"),
    ({"moments": 1}, "moments"),
])  # fmt: skip
def test_kpm_density_refuses_bad_input(kwargs, message):
    dirac = random_operator(1, 0, 4, seed=1)
    arguments = {"edges": np.linspace(-5, 5, 11)} | kwargs
    edges = arguments.pop("edges")
    with pytest.raises(ValueError, match=message):
        spectral.spectral_density_kpm(dirac, edges, **arguments)
