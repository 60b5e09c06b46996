"""Figures: what they draw is the data they are given."""

import dataclasses

import numpy as np
import pytest

import mvl
from mvl import plots
from mvl_helpers import tuned_chain  # noqa: F401 (fixture)


def test_spectral_density_is_the_normalised_histogram_of_all_eigenvalues(tuned_chain):
    fig = plots.plot_spectral_density(tuned_chain, bins=30)
    (patch,) = fig.axes[0].patches
    counts, edges = np.histogram(tuned_chain.spectra.ravel(), bins=30, density=True)
    outline = patch.get_xy()
    # A step outline visits every bin edge at the bin's height.
    for height, left in zip(counts, edges[:-1]):
        assert any(np.allclose(point, (left, height)) for point in outline)
    assert np.sum(counts * np.diff(edges)) == pytest.approx(1.0)


def test_spectral_density_needs_spectra(tuned_chain):
    without = dataclasses.replace(tuned_chain, spectra=None)
    with pytest.raises(ValueError, match="spectra"):
        plots.plot_spectral_density(without)


def test_series_plot_shows_the_history_and_marks_tau(tuned_chain):
    fig = plots.plot_series(tuned_chain, "trace_d4")
    top, bottom = fig.axes
    every = tuned_chain.parameters.measure_every
    estimate = tuned_chain.estimate("trace_d4")
    history = top.lines[0]
    assert np.array_equal(history.get_xdata(), tuned_chain.sweep)
    assert np.array_equal(history.get_ydata(), tuned_chain.trace_d4)
    text = " ".join(t.get_text() for t in top.texts)
    assert f"W = {estimate.window}," in text and "tau" in text
    marks = {line.get_label(): line.get_xdata()[0] for line in bottom.lines}
    assert marks[r"$\tau_\mathrm{int}$"] == pytest.approx(estimate.tau_int * every)
    rho = bottom.lines[1].get_ydata()
    assert rho[0] == 1.0 and np.all(np.abs(rho) <= 1.0)


def test_scan_plot_has_one_line_per_type_with_the_estimates(tuned_chain):
    other = mvl.run_chain(1, 0, 3, 0.5, 1.0, sweeps=300, thermalization=50, measure_every=3, seed=4,
                          progress=False)  # fmt: skip
    bigger = mvl.run_chain(1, 0, 4, 0.0, 1.0, sweeps=150, thermalization=50, measure_every=3, seed=4,
                           progress=False)  # fmt: skip
    fig = plots.plot_scan([other, bigger, tuned_chain], "trace_d2")
    groups = fig.axes[0].containers  # one errorbar container per line
    assert [g.get_label() for g in groups] == ["(1, 0), N = 3, $g_4$ = 1", "(1, 0), N = 4, $g_4$ = 1"]
    data_line, _, (bar_lines,) = groups[0].lines
    estimates = [tuned_chain.estimate("trace_d2"), other.estimate("trace_d2")]  # sorted by g2
    assert data_line.get_xdata().tolist() == [-1.5, 0.5]
    assert data_line.get_ydata().tolist() == [e.mean for e in estimates]
    half_lengths = [(segment[1][1] - segment[0][1]) / 2 for segment in bar_lines.get_segments()]
    assert half_lengths == pytest.approx([e.error for e in estimates])


def test_figures_render_headless_to_png(tuned_chain, tmp_path):
    for name, fig in [
        ("spectrum", plots.plot_spectral_density(tuned_chain)),
        ("series", plots.plot_series(tuned_chain)),
        ("scan", plots.plot_scan([tuned_chain], "susceptibility")),
    ]:
        fig.savefig(tmp_path / f"{name}.png")
        assert (tmp_path / f"{name}.png").read_bytes()[:4] == b"\x89PNG"
