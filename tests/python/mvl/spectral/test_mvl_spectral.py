"""Spectral observables against closed forms, random-matrix statistics and recomputation."""

import dataclasses
import math
from decimal import Decimal, getcontext

import numpy as np
import pytest

import mvl
from mvl import cli, spectral
from mvl.spectral.sources import chains_in
from mvl.spectral.accumulators import PLATEAU_MIN_DECADES, PLATEAU_SPREAD, flat_stretch
from mvl.spectral.blocks import MAX_BLOCKS, BlockedSums
from mvl.spectral.levels import REFERENCE_MEANS, ratio_density, sector_levels
from mvl_helpers import tuned_chain  # noqa: F401 (fixture)
from mvl_tolerances import (
    GAUSSIAN_MOMENT_SIGMAS,
    JACKKNIFE_REL,
    RATIO_EDGE_ABS,
    RATIO_SIGMAS,
    SEMICIRCLE_SHAPE_ABS,
    SPECTRAL_EXACT_REL,
    SPHERE_PLATEAU_ABS,
)

SPHERE_CUTOFF = 40
ROWS = 40  # identical rows: enough jackknife bins, zero spread


def sphere_spectrum(cutoff):
    """Dirac operator of the unit round 2-sphere: eigenvalues +-k, each with multiplicity 2k, k <= cutoff."""
    k = np.arange(1, cutoff + 1)
    return np.sort(np.concatenate([np.repeat(-k, 2 * k), np.repeat(k, 2 * k)]).astype(float))


def sphere_heat_kernel_exact(t, cutoff):
    """d_s and v_s from K(t) = 4 sum_k k e^{-t k^2}, in 40-digit decimal arithmetic."""
    getcontext().prec = 40
    t = Decimal(float(t))
    sums = [sum(Decimal(4 * k) * Decimal(k * k) ** j * (-t * k * k).exp() for k in range(1, cutoff + 1))
            for j in range(3)]  # fmt: skip
    mean2, mean4 = sums[1] / sums[0], sums[2] / sums[0]
    return float(2 * t * mean2), float(2 * t * t * (mean4 - mean2 * mean2))


def test_round_sphere_heat_kernel_is_exact_and_two_dimensional():
    spectra = np.tile(sphere_spectrum(SPHERE_CUTOFF), (ROWS, 1))
    ds, vs = spectral.spectral_dimension(spectra), spectral.spectral_variance(spectra)
    exact = np.array([sphere_heat_kernel_exact(t, SPHERE_CUTOFF) for t in ds.t])
    np.testing.assert_allclose(ds.value, exact[:, 0], rtol=SPECTRAL_EXACT_REL)
    np.testing.assert_allclose(vs.value, exact[:, 1], rtol=SPECTRAL_EXACT_REL, atol=1e-12)
    assert ds.plateau is not None
    assert ds.plateau.value.mean == pytest.approx(2.0, abs=SPHERE_PLATEAU_ABS)
    # the scaling window lies between the cut-off scale and the curvature scale
    assert 1.0 / SPHERE_CUTOFF**2 < ds.plateau.t_min < ds.plateau.t_max < 1.0


LOG_GRID = np.logspace(-1, 4, 51)  # ten points per decade, as the default grid
LOG_T = np.log10(LOG_GRID)


@pytest.mark.parametrize(
    "curve, expected",
    [
        (np.full(LOG_GRID.size, 2.0), (0, LOG_GRID.size)),  # flat everywhere
        (2.0 + 0.04 * np.sin(7 * LOG_T), (0, LOG_GRID.size)),  # wobbles within 4 %
        # the weak-coupling curve: 0.75 -> 1.0 over t = 2.6 ... 3.3e3, a 30 % rise
        (0.75 + 0.25 * (LOG_T - 0.41) / 3.11, None),
        (np.minimum(1.0, 10.0 ** (LOG_T - 2.0)) * 3.0, (30, 51)),  # rises, then flat from t = 100
        (np.where(LOG_T < 1.45, 1.0, 2.0), (25, 51)),  # two flat steps: the longer one
    ],
    ids=["constant", "wobble", "slow rise", "rise then flat", "two steps"],
)
def test_plateau_is_the_longest_flat_stretch_of_a_decade_or_more(curve, expected):
    assert flat_stretch(LOG_GRID, curve, PLATEAU_SPREAD, PLATEAU_MIN_DECADES) == expected


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("value, width", [(0.0, 9), (1.5, 1), (-0.7, 4)])
def test_degenerate_spectra_give_defined_results(value, width):
    spectra = np.full((ROWS, width), value)
    ds, vs = spectral.spectral_dimension(spectra), spectral.spectral_variance(spectra)
    np.testing.assert_allclose(ds.value, 2.0 * ds.t * value**2, rtol=SPECTRAL_EXACT_REL)
    np.testing.assert_array_equal(vs.value, np.zeros_like(vs.t))
    if value == 0.0:  # D = 0: d_s = 0 everywhere, flat over the whole grid
        assert (ds.plateau.t_min, ds.plateau.t_max, ds.plateau.value.mean) == (ds.t[0], ds.t[-1], 0.0)
    else:  # d_s = 2 t lambda^2 has slope 1: nowhere flat
        assert ds.plateau is None
    density = spectral.spectral_density(spectra, bins=5)
    assert np.sum(density.density * np.diff(density.edges)) == pytest.approx(1.0)
    assert np.all(np.isfinite(density.error))
    moments = spectral.moments(spectra, kmax=4)
    assert [moments[k].mean for k in range(1, 5)] == pytest.approx([width * value**k for k in range(1, 5)])
    assert all(math.isnan(moments[k].error) for k in range(1, 5))
    with pytest.raises(ValueError, match="fewer than 3 distinct levels"):
        spectral.spacing_ratio(spectra)


@pytest.mark.filterwarnings("ignore::mvl.ShortChainWarning")  # the scale drifts on purpose
def test_heat_kernel_of_a_stream_with_falling_minimum_matches_unshifted_sums():
    # Later spectra reach lower, so the common shift of the exponent is lowered on the way.
    rng = np.random.default_rng(11)
    spectra = np.sort(rng.normal(size=(60, 30)) * np.linspace(2.0, 0.5, 60)[:, None], axis=1)
    t = np.geomspace(0.01, 5.0, 15)
    accumulator = spectral.HeatKernelAccumulator(t)
    for row in spectra:
        accumulator.add(row)
    ds, vs = accumulator.result()
    lam2 = spectra.ravel() ** 2
    weights = np.exp(-np.outer(t, lam2))
    k0, k1, k2 = weights.sum(1), weights @ lam2, weights @ lam2**2
    np.testing.assert_allclose(ds.value, 2 * t * k1 / k0, rtol=SPECTRAL_EXACT_REL)
    np.testing.assert_allclose(vs.value, 2 * t**2 * (k2 / k0 - (k1 / k0) ** 2), rtol=SPECTRAL_EXACT_REL)
    # K itself, the mean over spectra of sum_i e^{-t lambda_i^2}, undoes the shift.
    heat_kernel, _ = accumulator.heat_kernel()
    np.testing.assert_allclose(heat_kernel, k0 / len(spectra), rtol=SPECTRAL_EXACT_REL)


def test_blocked_sums_merge_blocks_and_keep_the_jackknife_honest():
    rng = np.random.default_rng(5)
    samples = rng.normal(size=(5 * MAX_BLOCKS, 2)) * [1.0, 3.0]
    sums = BlockedSums((2,))
    for x in samples:
        sums.add(x, x[:1])
    assert sums.block_size == 8  # doubled from 1 while the blocks filled up
    jack = sums.jackknife(lambda m: m)
    np.testing.assert_allclose(jack.value, samples.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(jack.error, [1.0, 3.0] / np.sqrt(samples.shape[0]), rtol=JACKKNIFE_REL)


@pytest.mark.filterwarnings("ignore::mvl.analysis.ShortChainWarning")  # true, and not what is tested here
@pytest.mark.parametrize("measurements", [2, 3, 4])
def test_blocked_sums_of_a_few_measurements_give_the_plain_jackknife(measurements):
    # Too few for any autocorrelation estimate: bins of one measurement, and
    # the jackknife of a mean is then the standard error s / sqrt(n).
    samples = np.random.default_rng(measurements).normal(size=(measurements, 2))
    sums = BlockedSums((2,))
    for x in samples:
        sums.add(x, x[:1])
    jack = sums.jackknife(lambda m: m)
    assert jack.bin_size == 1
    np.testing.assert_allclose(jack.value, samples.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(jack.error, samples.std(axis=0, ddof=1) / np.sqrt(measurements), rtol=1e-12)


def test_streamed_summary_equals_the_functions(tuned_chain):
    summary = spectral.spectral_summary(tuned_chain, bins=12)
    density = spectral.spectral_density(tuned_chain, bins=12)
    ds = spectral.spectral_dimension(tuned_chain)
    ratio = spectral.spacing_ratio(tuned_chain)
    np.testing.assert_array_equal(summary.density.density, density.density)
    np.testing.assert_array_equal(summary.dimension.value, ds.value)
    assert summary.spacing_ratio.mean == ratio.mean
    assert summary.moments == spectral.moments(tuned_chain)


def test_a_run_accumulates_without_storing_its_spectra(tuned_chain):
    # The same chain again, its spectra fed to an accumulator instead of kept.
    par = tuned_chain.parameters
    reference = spectral.spectral_summary(tuned_chain, bins=12)
    accumulator = mvl.SpectralAccumulator(reference.density.edges, reference.dimension.t, clifford_type=(par.p, par.q))
    rerun = mvl.run_chain(par.p, par.q, par.dim, par.g2, par.g4, sweeps=par.sweeps, thermalization=par.thermalization,
                          measure_every=par.measure_every, tune=par.tune, tune_interval=par.tune_interval,
                          seed=par.seed, progress=False, on_spectrum=accumulator.add)  # fmt: skip
    assert rerun.spectra is None
    streamed = accumulator.result()
    np.testing.assert_array_equal(streamed.dimension.value, reference.dimension.value)
    assert streamed.spacing_ratio.mean == reference.spacing_ratio.mean


def random_levels(rng, n):
    return np.sort(rng.normal(size=n))


# One sector per type: the spectrum of D built from its structure, and the levels expected.
SECTOR_CASES = {
    "(1, 0): eigenvalues of H from h_i + h_j": (
        (1, 0), lambda h: np.add.outer(h, h).ravel(), lambda h: h),
    "(0, 1): eigenvalues of L, up to a shift, from l_i - l_j": (
        (0, 1), lambda l: np.subtract.outer(l, l).ravel(), lambda l: l - l[0]),
    "even type, doubled +- pairs: positive half": (
        (1, 3), lambda x: np.concatenate([x, x, -x, -x]), lambda x: np.sort(np.abs(x))),
    "unknown type: every distinct level": (
        None, lambda x: np.concatenate([x, x]), lambda x: x),
}  # fmt: skip


@pytest.mark.parametrize("case", list(SECTOR_CASES))
def test_sector_levels_undo_the_structure_of_each_type(case):
    clifford_type, build, expected = SECTOR_CASES[case]
    levels = random_levels(np.random.default_rng(3), 12)
    got = sector_levels(np.sort(build(levels)), clifford_type)
    if clifford_type == (0, 1):  # distances fix the points only up to a reflection
        got = got if np.allclose(got, expected(levels)) else got[-1] - got[::-1]
    np.testing.assert_allclose(got, expected(levels), rtol=1e-12, atol=1e-12)


def gue(rng, n):
    a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    return np.linalg.eigvalsh(a + a.conj().T)


def goe(rng, n):
    a = rng.normal(size=(n, n))
    return np.linalg.eigvalsh(a + a.T)


def poisson(rng, n):
    return np.sort(rng.uniform(size=n))


@pytest.mark.parametrize("ensemble, draw", [("GUE", gue), ("GOE", goe), ("Poisson", poisson)])
def test_spacing_ratio_of_random_matrices_matches_atas(ensemble, draw):
    rng = np.random.default_rng(2013)
    ratio = spectral.spacing_ratio(np.array([draw(rng, 200) for _ in range(40)]))
    deviation = abs(ratio.mean.mean - REFERENCE_MEANS[ensemble])
    assert deviation < RATIO_SIGMAS * ratio.mean.error + RATIO_EDGE_ABS
    assert ratio.nearest() == ensemble
    centres = 0.5 * (ratio.edges[1:] + ratio.edges[:-1])
    # The histogram follows the surmise of its own ensemble better than any other's.
    misfit = {name: np.sum((ratio.density - ratio_density(name, centres)) ** 2) for name in REFERENCE_MEANS}
    assert min(misfit, key=misfit.get) == ensemble


@pytest.mark.parametrize("ensemble", list(REFERENCE_MEANS))
def test_surmise_densities_are_normalised(ensemble):
    r = np.linspace(0.0, 1.0, 20001)
    assert np.trapezoid(ratio_density(ensemble, r), r) == pytest.approx(1.0, rel=1e-6)


def gaussian_type01(dim, g2, sweeps, seed, measure_every=10):
    return mvl.run_chain(0, 1, dim, g2, 0.0, sweeps=sweeps, thermalization=1000, measure_every=measure_every,
                         tune=True, tune_interval=20, seed=seed, spectra=True, progress=False)  # fmt: skip


@pytest.mark.filterwarnings("ignore::mvl.ShortChainWarning")
@pytest.mark.parametrize("dim, g2", [(4, 0.5), (7, 2.0)])
def test_gaussian_type01_moments_match_closed_forms(dim, g2):
    # D = [L, .] with weight exp(-g2 Tr D^2), Tr D^2 = 2N tr L~^2 (L~ traceless): L~ is Gaussian with
    # <|L~_ij|^2> = sigma^2 = 1/(4 N g2), so <Tr D^2> = (N^2 - 1)/(2 g2) and, from
    # Tr D^4 = 2N tr L~^4 + 6 (tr L~^2)^2, <Tr D^4> = 10 N^2 (N^2 - 1) sigma^4 = 5 (N^2 - 1)/(8 g2^2).
    chain = gaussian_type01(dim, g2, sweeps=40_000, seed=dim)
    m = spectral.moments(chain, kmax=4)
    exact = {2: (dim**2 - 1) / (2 * g2), 4: 5 * (dim**2 - 1) / (8 * g2**2)}
    for k, value in exact.items():
        assert abs(m[k].mean - value) < GAUSSIAN_MOMENT_SIGMAS * m[k].error, (k, m[k], value)
    assert abs(m[1].mean) < 1e-9 and abs(m[3].mean) < 1e-9  # +- pairs: odd moments vanish


def semicircle_self_convolution(x, radius):
    """Large-N density of l_i - l_j for l from the semicircle of the given radius (quadrature)."""
    y = np.linspace(-radius, radius, 4001)
    rho = lambda u: 2.0 / (np.pi * radius**2) * np.sqrt(np.clip(radius**2 - u**2, 0.0, None))  # noqa: E731
    return np.array([np.trapezoid(rho(y) * rho(y - v), y) for v in np.atleast_1d(x)])


@pytest.mark.filterwarnings("ignore::mvl.ShortChainWarning")
def test_gaussian_type01_density_has_the_shape_of_the_convolved_semicircle():
    dim, g2 = 20, 1.0
    chain = gaussian_type01(dim, g2, sweeps=3000, seed=20, measure_every=30)
    # L has the semicircle of radius 2 sigma sqrt(N) = 1/sqrt(g2). The N zero modes l_i - l_i and the
    # correlation hole of the levels of L (each level lacks one neighbour within a spacing 2/N) have
    # equal and opposite weights 1/N and cancel in bins wider than that spacing.
    bins = 21
    density = spectral.spectral_density(chain, bins=np.linspace(-2.1, 2.1, bins + 1))
    fine = np.linspace(-2.1, 2.1, bins * 20 + 1)
    expected = semicircle_self_convolution(0.5 * (fine[1:] + fine[:-1]), 1.0 / np.sqrt(g2)).reshape(bins, 20).mean(1)
    assert np.max(np.abs(density.density - expected)) < SEMICIRCLE_SHAPE_ABS * expected.max()


def test_trace_mismatch_is_reported(tuned_chain):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error", spectral.TraceMismatchWarning)
        warnings.simplefilter("ignore", mvl.ShortChainWarning)
        spectral.moments(tuned_chain)  # the recorded spectra agree with the recorded traces
    tampered = dataclasses.replace(tuned_chain, trace_d4=tuned_chain.trace_d4 * (1.0 + 1e-6))
    with pytest.warns(spectral.TraceMismatchWarning, match="Tr D\\^4"):
        spectral.moments(tampered)


def test_sources_files_chains_and_errors(tuned_chain, tmp_path):
    mvl.save(tuned_chain, tmp_path / "chain.h5")
    from_file = spectral.spectral_density(tmp_path / "chain.h5", bins=10)
    np.testing.assert_array_equal(from_file.density, spectral.spectral_density(tuned_chain, bins=10).density)
    two = mvl.scan([(1, 0, 2, -1.0, 1.0), (1, 0, 2, 1.0, 1.0)], sweeps=20, thermalization=10, spectra=True, seed=1,
                   executor=mvl.InProcessExecutor(), progress=False)  # fmt: skip
    mvl.save_scan(two, tmp_path / "scan.h5")
    assert len(chains_in(tmp_path / "scan.h5")) == 2
    with pytest.raises(ValueError, match="holds 2 chains"):
        spectral.moments(tmp_path / "scan.h5")
    with pytest.raises(ValueError, match="no spectra"):
        spectral.moments(dataclasses.replace(tuned_chain, spectra=None))


@pytest.mark.filterwarnings("ignore::mvl.ShortChainWarning")
def test_command_line_prints_the_table_and_writes_the_plots(tuned_chain, tmp_path, capsys):
    mvl.save(tuned_chain, tmp_path / "chain.h5")
    code = cli.main(["spectral", str(tmp_path / "chain.h5"), "--out-dir", str(tmp_path / "plots")])
    out = capsys.readouterr().out
    assert code == 0
    header, line = out.splitlines()[:2]
    for heading in ("<Tr D^2>", "<r~>", "d_s plateau"):
        assert heading in header
    tr_d2 = spectral.moments(tuned_chain)[2]
    assert "chain.h5" in line and mvl.analysis.format_with_error(tr_d2.mean, tr_d2.error) in line
    for kind in ("density", "dimension", "ratio"):
        assert (tmp_path / "plots" / f"chain_{kind}.png").stat().st_size > 0


@pytest.mark.filterwarnings("ignore::mvl.ShortChainWarning", "ignore::mvl.ExchangeWarning")
def test_command_line_reads_a_tempering_file_and_selects_its_rungs(tmp_path, capsys):
    ladder = [-2.0, -1.5, -1.0]
    run = mvl.run_tempering(1, 0, 3, ladder, 1.0, sweeps=300, thermalization=40, measure_every=3, spectra=True,
                            seed=4, workers=2, progress=False)  # fmt: skip
    mvl.save_tempering(run, tmp_path / "temper.h5")
    assert chains_in(tmp_path / "temper.h5") == run.chains
    code = cli.main(["spectral", str(tmp_path / "temper.h5"), "--g2", "-2", "-1", "--out-dir", str(tmp_path)])
    rows = capsys.readouterr().out.splitlines()[1:3]
    assert code == 0 and [row.split()[0] for row in rows] == ["temper.h5#0", "temper.h5#2"]
    for row, chain in zip(rows, (run.chains[0], run.chains[2])):
        tr_d2 = spectral.moments(chain)[2]
        assert mvl.analysis.format_with_error(tr_d2.mean, tr_d2.error) in row
    code = cli.main(["spectral", str(tmp_path / "temper.h5"), "--g2", "-1.25", "--out-dir", str(tmp_path)])
    assert code == 1 and "no chain at g2 = -1.25" in capsys.readouterr().err
