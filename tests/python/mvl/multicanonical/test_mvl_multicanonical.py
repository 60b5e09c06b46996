"""Multicanonical runs: canonical answers, exact continuation, workers, refusals, warnings."""

from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

import mvl
from mvl import cli
from mvl.multicanonical import TunnellingWarning, load_multicanonical, run_multicanonical, save_multicanonical
from mvl.multicanonical import range_chains, recursion_stage, walk
from mvl.spectral import HeatKernelAccumulator
from ctrl_c import ctrl_c_at_call
from mvl_tolerances import MUCA_CANONICAL_SIGMAS, MUCA_SPECTRAL_SIGMAS

# Type (2, 0), N = 4, across its jump: small enough to run in seconds.
CASE = dict(p=2, q=0, dim=4, g2_range=(-3.2, -2.4), g4=1.0)
RUN = dict(sweeps=6000, thermalization=200, measure_every=2, seed=11, walkers=2, bins=24, iteration_sweeps=300,
           max_iterations=30, range_sweeps=400, progress=False)  # fmt: skip


def run(**changes):
    return run_multicanonical(**{**CASE, **RUN, **changes})


# The scales of the recorded heat kernel: from where every mode counts to
# where the lowest few dominate (d_s from 0.03 to about 3).
HEAT_KERNEL_T = np.geomspace(0.01, 3.0, 9)

# Every sampler samples the same weight, with or without recording the heat
# kernel (from eigenvalues, the default at N = 4, or from two stochastic
# probes): every test of the reference run holds for each.
VARIANTS = {
    "metropolis": dict(sampler="metropolis"),
    "hmc": dict(sampler="hmc", integrator="leapfrog", random_lengths=False),
    "hmc-omelyan-random": dict(sampler="hmc", integrator="omelyan", random_lengths=True, trajectory_steps=5),
    "metropolis-heat-kernel": dict(sampler="metropolis", heat_kernel_t=HEAT_KERNEL_T),
    "hmc-heat-kernel-probes": dict(sampler="hmc", heat_kernel_t=HEAT_KERNEL_T, heat_kernel_probes=2),
    "hmc-collective-moves": dict(sampler="hmc", collective_moves=1),
}


@pytest.fixture(scope="module", params=list(VARIANTS))
def reference(request):
    return run(**VARIANTS[request.param])


def sampler_options(par):
    """The command line's spelling of a run's sampler and of its heat-kernel recording."""
    options = ["--sampler", par.sampler, "--trajectory-steps", str(par.trajectory_steps), "--integrator", par.integrator]
    if par.heat_kernel_t is not None:
        options += ["--heat-kernel-t", *map(repr, par.heat_kernel_t), "--heat-kernel-probes", str(par.heat_kernel_probes)]
    options += ["--collective-moves", str(par.collective_moves)]
    return options + ["--random-lengths" if par.random_lengths else "--no-random-lengths"]


def options_of(result):
    """The options that make a run of CASE and RUN the run of ``result``."""
    par = result.parameters
    return dict(sampler=par.sampler, integrator=par.integrator, random_lengths=par.random_lengths,
                trajectory_steps=par.trajectory_steps, heat_kernel_t=par.heat_kernel_t,
                heat_kernel_probes=par.heat_kernel_probes, collective_moves=par.collective_moves)  # fmt: skip


def same(a, b):
    b.elapsed = a.elapsed
    return a == b


@pytest.fixture(scope="module", params=[-3.0, -2.6])
def canonical_chain(request):
    """A canonical chain with its spectra at a coupling inside the interval."""
    return mvl.run_chain(2, 0, 4, request.param, 1.0, sweeps=40_000, thermalization=2000, measure_every=4, tune=True,
                         seed=5, spectra=True, progress=False)  # fmt: skip


def test_reweighting_matches_canonical_chains(reference, canonical_chain):
    g2 = canonical_chain.parameters.g2
    _, values, errors, _ = reference.curve([g2])
    for k, (name, scale) in enumerate((("trace_d2", 1.0), ("trace_d4", 1.0), ("susceptibility", 16.0))):
        canonical = canonical_chain.estimate(name)
        combined = np.hypot(canonical.error * scale, errors[k, 0])
        assert abs(values[k, 0] - canonical.mean * scale) < MUCA_CANONICAL_SIGMAS * combined, name
    curve = reference.reweighted_curve([g2])
    for name in ("condensate", "condensate_susceptibility", "binder_cumulant"):
        canonical = canonical_chain.estimate(name)
        value, error = getattr(curve, name)[0], getattr(curve, f"{name}_error")[0]
        assert abs(value - canonical.mean) < MUCA_CANONICAL_SIGMAS * np.hypot(canonical.error, error), name
    # P(m) at the same coupling: a density whose mean is <m>, to within the bins.
    edges, density, at = reference.condensate_distribution(g2, bins=80)
    widths, centres = np.diff(edges), 0.5 * (edges[1:] + edges[:-1])
    assert at == g2 and np.sum(density * widths) == pytest.approx(1.0, rel=1e-12)
    assert abs(np.sum(centres * density * widths) - curve.condensate[0]) < widths[0]


def test_reweighted_heat_kernel_matches_the_canonical_chains_spectra(reference, canonical_chain):
    if reference.heat_kernel is None:
        pytest.skip("this run recorded no heat kernel")
    g2 = canonical_chain.parameters.g2
    found = reference.reweighted_heat_kernel(g2)
    spectra = HeatKernelAccumulator(HEAT_KERNEL_T)
    for spectrum in canonical_chain.spectra:
        spectra.add(spectrum)
    (ds, vs), (k, k_error) = spectra.result(), spectra.heat_kernel()
    assert found.g2 == g2 and found.phase == "all" and found.probability.mean == 1.0
    for name, muca, muca_error, canonical, canonical_error in (
        ("K", found.heat_kernel, found.heat_kernel_error, k, k_error),
        ("d_s", found.spectral_dimension.value, found.spectral_dimension.error, ds.value, ds.error),
        ("v_s", found.spectral_variance.value, found.spectral_variance.error, vs.value, vs.error),
    ):
        assert np.all(muca_error > 0), name
        np.testing.assert_array_less(np.abs(muca - canonical), MUCA_SPECTRAL_SIGMAS * np.hypot(muca_error, canonical_error),
                                     err_msg=name)  # fmt: skip


def test_a_run_without_production_says_so_instead_of_reweighting_nothing():
    recursion_only = run_multicanonical(2, 0, 4, (-3.0, -2.6), 1.0, sweeps=0, thermalization=0, seed=1, progress=False)
    for answer in (recursion_only.reweighted_curve, recursion_only.coexistence, recursion_only.round_trips):
        with pytest.raises(ValueError, match="no production measurements: it was run with sweeps=0"):
            answer()


def test_heat_kernel_is_refused_where_it_is_not_there(reference):
    if reference.heat_kernel is None:
        with pytest.raises(ValueError, match="recorded no heat kernel"):
            reference.reweighted_heat_kernel(-3.0)
    else:
        assert reference.heat_kernel.shape == (2, 3000, 3, HEAT_KERNEL_T.size)
        with pytest.raises(ValueError, match="no two peaks"):  # none at N = 4: no phases to split
            reference.heat_kernel_by_phase()


def test_schwinger_dyson_identity_holds_across_the_interval(reference):
    # <2 g2 Tr D^2 + 4 g4 Tr D^4> = n N^2 - n_L at every g2: a test of the reweighting itself.
    for g2 in np.linspace(*CASE["g2_range"], 5):
        identity = reference.observable(2 * g2 * reference.trace_d2 + 4 * reference.trace_d4, float(g2))
        assert abs(identity.mean - mvl.proposals_per_sweep(2, 0, 4)) < MUCA_CANONICAL_SIGMAS * identity.error


def test_result_round_trips_through_its_file(reference, tmp_path):
    assert load_multicanonical(save_multicanonical(reference, tmp_path / "muca.h5")) == reference
    assert reference.converged and reference.iteration_histograms.shape == (reference.iteration_flatness.size, 24)


def test_workers_do_not_change_the_run(reference):
    assert same(reference, run(workers=1, **options_of(reference)))
    assert same(reference, run(workers=2, **options_of(reference)))


@pytest.mark.parametrize("stage, when", [("_recursion_sweep", 155), ("_production_sweep", 2500)])
def test_ctrl_c_then_resume_gives_the_uninterrupted_run(reference, tmp_path, stage, when):
    path = tmp_path / "muca.state"
    with ctrl_c_at_call(walk.Walk, stage, when):
        stopped = run(checkpoint=path, **options_of(reference))
    assert stopped.interrupted
    # The walkers' sampler, integrator and lengths, omitted, come from the
    # checkpoint, not from the defaults of a new run of this size.
    omitted = {k: v for k, v in options_of(reference).items() if k not in ("sampler", "integrator", "random_lengths")}
    assert same(reference, run(checkpoint=path, resume=True, **omitted))


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(g2_range=(-2.4, -3.2)), "lower to a higher"),
        (dict(g2_range=(-2.4, -2.4)), "lower to a higher"),
        (dict(g4=0.0), "cannot be normalised"),
        (dict(t2_range=(-5.0, -1.0)), "covers no sample"),
        (dict(t2_range=(1e6, 2e6)), "covers no sample"),
        (dict(walkers=0), "walkers"),
        (dict(sampler="hmc", trajectory_steps=0), "trajectory_steps"),
        (dict(sampler="hmc", integrator="verlet"), "integrator must be one of"),
        (dict(integrator="omelyan"), "sampler='hmc'"),
        (dict(random_lengths=True), "sampler='hmc'"),
        (dict(heat_kernel_t=[0.0, 1.0]), "heat_kernel_t"),
        (dict(heat_kernel_t=[]), "heat_kernel_t"),
        (dict(heat_kernel_t=[0.1], heat_kernel_probes=-1), "heat_kernel_probes"),
    ],
)
def test_bad_input_is_refused_and_writes_nothing(tmp_path, changes, message):
    with pytest.raises(ValueError, match=message):
        run(checkpoint=tmp_path / "muca.state", **changes)
    assert not Path(tmp_path / "muca.state").exists()


def test_a_run_too_short_to_tunnel_warns(tmp_path):
    with pytest.warns(TunnellingWarning) as caught:
        short = run(sweeps=40, max_iterations=2)
    messages = [str(w.message) for w in caught if w.category is TunnellingWarning]
    assert any("round trips" in m for m in messages) and any("did not bring ln f down" in m for m in messages)
    assert sorted(messages) == sorted(short.warnings)
    assert load_multicanonical(save_multicanonical(short, tmp_path / "short.h5")).warnings == short.warnings


def test_a_refinement_that_never_comes_out_flat_says_so_and_not_that_ln_f_stayed_up():
    # With this seed ln f falls below 0.03 at the seventh look, and none of the
    # refinement's iterations up to the tenth look comes out flat.
    with pytest.warns(TunnellingWarning) as caught:
        unflat = run(sweeps=40, final_modification=0.03, max_iterations=10)
    messages = [str(w.message) for w in caught if w.category is TunnellingWarning]
    assert not unflat.converged and unflat.iteration_modification[-1] == 0.0
    assert any("refinement found no flat iteration in 10 looks" in m for m in messages)
    assert not any("did not bring ln f down" in m for m in messages)


def test_walkers_that_never_enter_the_range_of_w_are_reported_during_the_recursion(monkeypatch):
    # Range chains that stayed in a phase the walkers do not reach (here: whose
    # Tr D^2 is ten times the walkers'), as at N = 24 of (1, 3) from the identity.
    real_chain = range_chains.run_chain

    def stuck_elsewhere(*args, **kwargs):
        chain = real_chain(*args, **kwargs)
        return SimpleNamespace(interrupted=chain.interrupted, trace_d2=10.0 * np.asarray(chain.trace_d2),
                               scale_used=chain.scale_used)  # fmt: skip

    monkeypatch.setattr(range_chains, "run_chain", stuck_elsewhere)
    with pytest.warns(TunnellingWarning) as caught:
        run(sweeps=0, thermalization=0, iteration_sweeps=5, max_iterations=recursion_stage.EMPTY_LOOKS_WARNING + 5)
    outside = [str(w.message) for w in caught if "have not entered the range of W" in str(w.message)]
    assert len(outside) == 1, outside
    assert f"in {recursion_stage.EMPTY_LOOKS_WARNING} looks" in outside[0]


def test_mvl_reweight_takes_a_multicanonical_run(reference):
    curve = mvl.reweight(reference, [-3.0, -2.8, -2.6])
    _, values, errors, _ = reference.curve([-3.0, -2.8, -2.6])
    np.testing.assert_array_equal(curve.trace_d2, values[0])
    np.testing.assert_array_equal(curve.susceptibility_error, errors[2] / 16)
    with pytest.raises(ValueError, match="own g4"):
        mvl.reweight(reference, g4=2.0)


def test_muca_command_writes_the_run_the_table_and_the_plots(reference, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    argv = ["muca", "--type", "2", "0", "-N", "4", "--g2-range", "-3.2", "-2.4", "--sweeps", "6000", "--therm", "200",
            "--measure-every", "2", "--walkers", "2", "--seed", "11", "--bins", "24", "--iteration-sweeps", "300",
            "--max-iterations", "30", "--range-sweeps", "400", "-o", "m.h5", "--no-progress",
            *sampler_options(reference.parameters)]  # fmt: skip
    assert cli.main(argv) == 0
    out = capsys.readouterr().out
    assert same(reference, load_multicanonical("m.h5"))  # the command runs the library's run, nothing else
    assert "maximum of chi" in out and "round trips per walker" in out
    assert ("spectral dimension d_s(t)" in out) == (reference.heat_kernel is not None)
    assert {"m_weight.png", "m_curves.png", "m_paths.png", "m_distribution.png"} <= {p.name for p in tmp_path.iterdir()}
    assert not (tmp_path / "m.h5.ckpt").exists()



# Two overlapping windows of two walkers each, exchanging, recording the heat kernel.
WINDOWED = dict(windows=2, heat_kernel_t=HEAT_KERNEL_T)


@pytest.fixture(scope="module")
def windowed():
    return run(**WINDOWED)


def test_windows_reweight_exactly_and_keep_their_books(windowed, tmp_path):
    assert windowed.trace_d2.shape == (4, 3000) and windowed.window.shape == (4, 3000)
    assert np.all(np.bincount(windowed.window[:, 100], minlength=2) == 2)  # two walkers in each window at a time
    assert np.all(windowed.swap_accepted > 0) and windowed.converged
    assert windowed.weight.values.size == 24 and len(windowed.window_weights) == 2
    for g2 in np.linspace(*CASE["g2_range"], 5):
        identity = windowed.observable(2 * g2 * windowed.trace_d2 + 4 * windowed.trace_d4, float(g2))
        assert abs(identity.mean - mvl.proposals_per_sweep(2, 0, 4)) < MUCA_CANONICAL_SIGMAS * identity.error
    assert load_multicanonical(save_multicanonical(windowed, tmp_path / "windows.h5")) == windowed


def test_windows_agree_with_one_window(reference, windowed):
    if reference.parameters.sampler != "metropolis" or reference.heat_kernel is None:
        pytest.skip("one comparison is enough")
    grid = np.linspace(*CASE["g2_range"], 7)
    _, one, one_error, _ = reference.curve(grid)
    _, two, two_error, _ = windowed.curve(grid)
    assert np.all(np.abs(one - two) < MUCA_CANONICAL_SIGMAS * np.hypot(one_error, two_error))
    for g2 in (-3.0, -2.6):
        one, two = reference.reweighted_heat_kernel(g2), windowed.reweighted_heat_kernel(g2)
        for curve in ("spectral_dimension", "spectral_variance"):
            a, b = getattr(one, curve), getattr(two, curve)
            np.testing.assert_array_less(np.abs(a.value - b.value), MUCA_SPECTRAL_SIGMAS * np.hypot(a.error, b.error))


def test_windowed_run_is_the_same_for_any_workers_and_after_resume(windowed, tmp_path):
    assert same(windowed, run(**WINDOWED, workers=1))
    path = tmp_path / "windows.state"
    with ctrl_c_at_call(walk.Walk, "_production_sweep", 2500):
        assert run(**WINDOWED, checkpoint=path).interrupted
    assert same(windowed, run(**WINDOWED, checkpoint=path, resume=True))
