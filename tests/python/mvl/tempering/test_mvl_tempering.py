"""Replica exchange: the exchange rule, exact ensembles, reproducibility, bad input."""

import math
import signal

import numpy as np
import pytest

import _mvl
import mvl
import mvl_tolerances as tol
from mvl import _engine
from mvl.tempering import load_tempering, run_tempering, save_tempering, swap_log_ratio

# Most runs here are a few hundred sweeps long on purpose, too short for every
# replica to cross the ladder; the warning that says so is tested on its own.
pytestmark = pytest.mark.filterwarnings("ignore::mvl.ExchangeWarning")


def test_swap_ratio_is_the_ratio_of_the_weights():
    # Two configurations a, b at rungs with couplings (g2, g4)_a and _b: the
    # exchange ratio is exp(-S_a(b) - S_b(a)) / exp(-S_a(a) - S_b(b)).
    ops = [_mvl.DiracOperator(1, 1, 3) for _ in range(2)]
    for op, seed in zip(ops, (1, 2)):
        _engine.randomize(op, seed)
    couplings = [(-2.0, 1.0), (-1.5, 0.7)]
    action = [[_mvl.Action(*g).calculate_s(op) for op in ops] for g in couplings]  # action[rung][config]
    brute = -action[0][1] - action[1][0] + action[0][0] + action[1][1]
    t2 = [_mvl.Action(1, 0).calculate_s(op) for op in ops]
    t4 = [_mvl.Action(0, 1).calculate_s(op) for op in ops]
    got = swap_log_ratio((-2.0, -1.5), (1.0, 0.7), tuple(t2), tuple(t4))
    assert got == pytest.approx(brute, rel=tol.ACTION_REL * 100, abs=1e-10)


def one_matrix_weight(g2, g4):
    """Type (1, 0), N = 1: D = 2h, so exp(-S) = exp(-4 g2 h^2 - 16 g4 h^4) on a grid of h."""
    h = np.linspace(-3, 3, 3001)
    w = np.exp(-4 * g2 * h**2 - 16 * g4 * h**4)
    return h, w / w.sum()


def test_exchange_keeps_each_rung_exact_on_a_one_variable_model():
    # A double well (g2 < 0) at the cold end: a single-entry chain there is
    # stuck in one well, tempering must give the exact symmetric moments (the
    # eigenvalue moves, which would cross the barrier alone, are off); and the
    # exchange acceptance of each pair must match its exact expectation
    # E[min(1, exp((g2_a - g2_b)(T2_a - T2_b) + (g4_a - g4_b)(T4_a - T4_b)))].
    ladder = [-3.0, -1.5, 0.0, 1.5]
    r = run_tempering(1, 0, 1, ladder, 1.0, sweeps=40_000, thermalization=2000, measure_every=1, seed=3,
                      scale=0.6, tune=False, eigenvalue_sweeps=0, workers=1, progress=False)  # fmt: skip
    for rung, chain in zip(ladder, r.chains):
        h, w = one_matrix_weight(rung, 1.0)
        exact = float(np.sum(w * 4 * h**2))
        e = mvl.gamma_method(chain.trace_d2)
        assert abs(e.mean - exact) < tol.SD_SIGMAS * e.error, (rung, e, exact)
    for k in range(len(ladder) - 1):
        h, wa = one_matrix_weight(ladder[k], 1.0)
        _, wb = one_matrix_weight(ladder[k + 1], 1.0)
        t2, t4 = 4 * h**2, 16 * h**4
        x = (ladder[k] - ladder[k + 1]) * (t2[:, None] - t2[None, :])
        exact = float(np.sum(wa[:, None] * wb[None, :] * np.minimum(1.0, np.exp(np.minimum(x, 0.0)))))
        attempts = r.swap_attempts[k]
        sigma = math.sqrt(exact * (1 - exact) / attempts)
        assert abs(r.swap_acceptance[k] - exact) < 6 * sigma + 0.01, (k, r.swap_acceptance[k], exact)
    assert r.round_trips.sum() > 100


def test_gaussian_rungs_and_their_fluctuations_are_exact():
    # g4 = 0: M Gaussian, <Tr D^2> = K / (2 g2), var(Tr D^2) = K / (2 g2^2), K = n N^2 - n_L.
    ladder = [0.5, 0.8, 1.2, 2.0]
    r = run_tempering(1, 1, 3, ladder, 0.0, sweeps=6000, thermalization=300, measure_every=2, seed=5,
                      tune_interval=30, workers=2, progress=False)  # fmt: skip
    k = mvl.proposals_per_sweep(1, 1, 3)
    for g2, chain in zip(ladder, r.chains):
        e = chain.estimate("trace_d2")
        assert abs(e.mean - k / (2 * g2)) < tol.SD_SIGMAS * e.error
        chi = chain.estimate("susceptibility")  # var(Tr D^2) / N^2
        assert abs(chi.mean * 9 - k / (2 * g2**2)) < tol.SD_SIGMAS * chi.error * 9
    # A well-mixed run: no frozen rung, no pair without exchanges, round trips for all.
    assert r.warnings == () and all(chain.warnings == () for chain in r.chains)


def test_exchange_that_does_not_mix_warns_names_the_rungs_and_is_recorded(tmp_path):
    # Rungs 3 apart in g2 at N = 4: the first pair's Tr D^2 distributions do
    # not overlap, so it never exchanges, and no replica crosses the ladder.
    with pytest.warns(mvl.ExchangeWarning) as caught:
        r = run_tempering(1, 0, 4, [-4.0, -1.0, 2.0], 1.0, sweeps=300, thermalization=40, measure_every=3,
                          seed=2, workers=2, progress=False)  # fmt: skip
    messages = [str(w.message) for w in caught if w.category is mvl.ExchangeWarning]
    assert r.swap_acceptance[0] < 0.01 and not r.round_trips.any()
    assert len(messages) == 2 and messages == list(r.warnings)
    assert "between rungs 0 (g2 = -4) and 1 (g2 = -1)" in messages[0]
    assert "replica 0 (stayed at rung 0, g2 = -4)" in messages[1]
    assert all(not chain.warnings for chain in r.chains)  # each rung on its own is sampled
    save_tempering(r, tmp_path / "t.h5")
    assert load_tempering(tmp_path / "t.h5").warnings == r.warnings


@pytest.fixture(scope="module")
def small_run():
    return dict(p=1, q=0, dim=4, g2=[-3.5, -3.0, -2.5, -2.0, -1.5], g4=1.0, sweeps=300, thermalization=60,
                measure_every=3, swap_every=2, seed=9, tune_interval=20, spectra=True, progress=False)  # fmt: skip


def test_results_do_not_depend_on_the_workers(small_run, tmp_path):
    runs = [run_tempering(**small_run, workers=w) for w in (1, 2, 4)]
    for run in runs[1:]:
        assert np.array_equal(run.replica, runs[0].replica)
        assert np.array_equal(run.order_parameter, runs[0].order_parameter)
        for a, b in zip(run.chains, runs[0].chains):
            a.elapsed = b.elapsed
            assert a == b
    assert runs[0].complete and runs[0].replica.shape == (100, 5)
    assert (runs[0].swap_attempts > 0).all()
    # The file holds it all.
    save_tempering(runs[0], tmp_path / "t.h5")
    back = load_tempering(tmp_path / "t.h5")
    assert back.parameters == runs[0].parameters
    assert np.array_equal(back.replica, runs[0].replica) and np.array_equal(back.ladder, runs[0].ladder)
    for a, b in zip(back.chains, runs[0].chains):
        assert a == b


@pytest.mark.parametrize("p, q", [(2, 1), (0, 1)])
def test_recording_spectra_changes_nothing_not_even_the_order_parameter(p, q):
    """With spectra, s3 is read from the recorded spectrum, without from the
    operator on the worker threads: one function, the same bits."""
    run = dict(dim=3, g2=[-3.0, -2.0, -1.0], g4=1.0, sweeps=30, thermalization=10, measure_every=3, seed=4,
               progress=False)  # fmt: skip
    plain, recorded = (run_tempering(p, q, **run, spectra=spectra) for spectra in (False, True))
    assert np.array_equal(recorded.order_parameter, plain.order_parameter)
    assert np.array_equal(recorded.replica, plain.replica)
    spectra = np.stack([chain.spectra for chain in recorded.chains], axis=1)  # (measurement, rung, eigenvalue)
    moments = [np.mean(spectra**k, axis=2) for k in (2, 3)]
    np.testing.assert_allclose(recorded.order_parameter, moments[1] / moments[0] ** 1.5, rtol=0,
                               atol=tol.SKEWNESS_ABS)  # fmt: skip


def test_random_and_identity_starts_differ_only_in_the_start(small_run):
    identity = run_tempering(**{**small_run, "spectra": False})
    randomised = run_tempering(**{**small_run, "spectra": False}, start="random")
    assert not np.array_equal(identity.chains[0].trace_d2, randomised.chains[0].trace_d2)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"g2": [-2.0, -3.0, -2.5]}, "sorted without repeats"),
        ({"g2": [-2.0, -2.0, -1.0]}, "sorted without repeats"),
        ({"g2": [-2.0]}, "at least two rungs"),
        ({"swap_every": 0}, "swap_every must be at least 1"),
        ({"g4": [1.0, 1.0]}, "one per rung"),
        ({"g2": [-2.0, math.nan, 1.0]}, "must be finite"),
        ({"g4": [1.0, 1.0, math.inf, 1.0, 1.0]}, "must be finite"),
        ({"g4": -1.0}, "cannot be normalised"),
        ({"eigenvalue_sweeps": -1}, "must be non-negative"),
        ({"q": 1, "eigenvalue_sweeps": 1}, "type with one matrix"),
    ],
)
def test_bad_input_is_refused(small_run, change, message):
    with pytest.raises(ValueError, match=message):
        run_tempering(**{**small_run, **change})


def test_ctrl_c_returns_what_was_measured(small_run):
    def press_ctrl_c(*_):
        signal.raise_signal(signal.SIGINT)

    handler = signal.getsignal(signal.SIGINT)
    signal.signal(signal.SIGALRM, press_ctrl_c)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        r = run_tempering(**{**small_run, "sweeps": 300_000})
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    assert signal.getsignal(signal.SIGINT) is handler
    assert r.interrupted and not r.complete
    assert all(chain.measurements == r.replica.shape[0] for chain in r.chains)


def test_ladder_tuning_keeps_the_ends_and_evens_out_the_exchanges():
    # A ladder crowded at the weak end: its exchanges are easy there and hard
    # at the other end; tuning moves the interior rungs towards the hard gaps.
    ladder = [0.3, 0.35, 0.4, 0.45, 3.0]
    common = dict(sweeps=3000, thermalization=3000, measure_every=5, seed=2, tune_interval=50, workers=1,
                  progress=False)  # fmt: skip
    fixed = run_tempering(1, 0, 3, ladder, 0.0, **common)
    tuned = run_tempering(1, 0, 3, ladder, 0.0, tune_ladder=True, **common)
    assert tuned.ladder[0] == 0.3 and tuned.ladder[-1] == 3.0
    assert np.all(np.diff(tuned.ladder) > 0)
    assert [chain.parameters.g2 for chain in tuned.chains] == tuned.ladder.tolist()
    assert np.ptp(tuned.swap_acceptance) < 0.5 * np.ptp(fixed.swap_acceptance)
    assert tuned.swap_acceptance.min() > fixed.swap_acceptance.min()


def test_an_operator_runs_in_one_thread_at_a_time():
    # Two threads start long calls on one operator together: one runs, the
    # other is refused at once instead of racing it.
    import threading

    dirac = _mvl.DiracOperator(1, 3, 8)
    barrier, outcomes = threading.Barrier(2), []

    def run(seed):
        sampler = _mvl.Metropolis(-2.5, 1.0, 0.2, 2000, seed)
        barrier.wait()
        try:
            outcomes.append(_engine.update(sampler, dirac))
        except RuntimeError as error:
            outcomes.append(str(error))

    threads = [threading.Thread(target=run, args=(seed,)) for seed in (1, 2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    rates = [o for o in outcomes if isinstance(o, float)]
    refusals = [o for o in outcomes if isinstance(o, str)]
    assert len(rates) == 1 and 0.0 < rates[0] < 1.0
    assert len(refusals) == 1 and "in use by another call" in refusals[0]


def test_tempering_runs_in_concurrent_threads_match_their_serial_results(small_run):
    # The worker threads are shared by the process: runs started together from
    # two Python threads take turns with them or run alone, never mixing.
    import threading

    seeds = (31, 32)
    serial = [run_tempering(**{**small_run, "seed": seed, "spectra": False}, workers=2) for seed in seeds]
    concurrent: dict[int, mvl.TemperingResult] = {}

    def run(seed):
        concurrent[seed] = run_tempering(**{**small_run, "seed": seed, "spectra": False}, workers=2)

    threads = [threading.Thread(target=run, args=(seed,)) for seed in seeds]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for seed, reference in zip(seeds, serial):
        assert np.array_equal(concurrent[seed].replica, reference.replica)
        for a, b in zip(concurrent[seed].chains, reference.chains):
            a.elapsed = b.elapsed
            assert a == b
