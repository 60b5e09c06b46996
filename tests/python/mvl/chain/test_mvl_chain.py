"""Chains run by mvl.run_chain against the extension module driven by hand."""

import math
import signal

import numpy as np
import pytest

import _mvl
import mvl_tolerances as tol

from mvl import gamma_method, proposals_per_sweep, run_chain
from mvl.chain.interruption import StopRequest
from ctrl_c import ctrl_c_at_measurement

# Chunking extremes: one sweep per sampler call, and as many as the
# measurement schedule allows. Neither depends on the machine's speed.
CHUNKINGS = {"one sweep per call": 0.0, "longest calls": math.inf}


def reference_chain(p, q, dim, g2, g4, *, scale, seed, thermalization, sweeps, measure_every):
    """The chain written out with the extension alone: one sampler, one call per measurement."""
    op = _mvl.DiracOperator(p, q, dim)
    sampler = _mvl.Metropolis(g2, g4, scale, measure_every, seed)
    for _ in range(thermalization // measure_every):
        sampler.update_dirac(op)
    rows = []
    for _ in range(sweeps // measure_every):
        rate = sampler.update_dirac(op)
        rows.append(
            (
                rate,
                _mvl.Action(g2, g4).calculate_s(op),
                _mvl.Action(1, 0).calculate_s(op),
                _mvl.Action(0, 1).calculate_s(op),
                op.get_eigenvalues()[:, 0],
            )
        )
    acceptance, action, d2, d4, spectra = zip(*rows)
    return np.array(acceptance), np.array(action), np.array(d2), np.array(d4), np.array(spectra)


@pytest.mark.parametrize("chunk_seconds", CHUNKINGS.values(), ids=CHUNKINGS.keys())
@pytest.mark.parametrize(("p", "q", "dim"), [(1, 0, 3), (0, 1, 3), (1, 1, 2), (0, 3, 2)])
def test_untuned_chain_is_the_extension_driven_by_hand(p, q, dim, chunk_seconds):
    g2, g4, scale, seed = -1.0, 1.0, 0.4, 77
    r = run_chain(
        p, q, dim, g2, g4, sweeps=24, thermalization=6, measure_every=3, scale=scale, seed=seed,
        spectra=True, progress=False, chunk_seconds=chunk_seconds,
    )  # fmt: skip
    acceptance, action, d2, d4, spectra = reference_chain(
        p, q, dim, g2, g4, scale=scale, seed=seed, thermalization=6, sweeps=24, measure_every=3
    )
    # Same proposals, same matrices: equal to the last bit, whatever the chunking.
    assert r.acceptance.tolist() == acceptance.tolist()
    assert r.trace_d2.tolist() == d2.tolist()
    assert r.trace_d4.tolist() == d4.tolist()
    assert np.array_equal(r.spectra, spectra)
    assert r.action == pytest.approx(action, rel=tol.ACTION_REL)
    assert r.sweep.tolist() == [3, 6, 9, 12, 15, 18, 21, 24]
    assert r.complete and not r.interrupted
    assert (r.scale_used, r.parameters.seed, r.library_version) == (scale, seed, _mvl.__version__)


@pytest.mark.parametrize("tune", [False, True], ids=["fixed scale", "tuned scale"])
def test_result_does_not_depend_on_chunking(tune):
    # 25 thermalisation sweeps and measurements every 5: calls of 1 or 5 sweeps.
    runs = [
        run_chain(
            1, 1, 2, 0.5, 1.0, sweeps=40, thermalization=25, measure_every=5, tune=tune, tune_interval=5,
            seed=5, progress=False, chunk_seconds=chunk,
        )  # fmt: skip
        for chunk in CHUNKINGS.values()
    ]
    runs[1].elapsed = runs[0].elapsed
    assert runs[0] == runs[1]


@pytest.mark.parametrize(("p", "q"), [(p, s - p) for s in range(0, 5) for p in range(s + 1)])
def test_proposals_per_sweep_matches_the_sampler(p, q):
    # Each rate is accepted / proposals: with the right count of proposals
    # every rate times that count is an integer.
    spp = proposals_per_sweep(p, q, 2)
    sampler = _mvl.Metropolis(1.0, 1.0, 2.0, 1, 3)
    op = _mvl.DiracOperator(p, q, 2)
    rates = np.array([sampler.update_dirac(op) for _ in range(8)])
    if spp == 0:
        assert np.isnan(rates).all()
        return
    counts = rates * spp
    assert np.abs(counts - np.round(counts)).max() < 1e-9
    assert ((0 < rates) & (rates < 1)).any()  # some calls accepted some proposals, not all


@pytest.mark.parametrize(("p", "q", "dim", "sweeps"), [(1, 0, 4, 16_000), (0, 1, 3, 16_000)])
def test_chain_satisfies_the_schwinger_dyson_identity(p, q, dim, sweeps):
    # <2 g2 Tr D^2 + 4 g4 Tr D^4> = number of real degrees of freedom = n N^2 - n_L.
    g2, g4 = -1.0, 1.0
    r = run_chain(p, q, dim, g2, g4, sweeps=sweeps, thermalization=400, measure_every=2, tune=True, seed=11,
                  progress=False)  # fmt: skip
    e = gamma_method(2 * g2 * r.trace_d2 + 4 * g4 * r.trace_d4)
    exact = proposals_per_sweep(p, q, dim)
    assert e.error < tol.SD_MAX_REL_ERROR * exact
    assert abs(e.mean - exact) < tol.SD_SIGMAS * e.error


@pytest.mark.parametrize("start_scale", [0.01, 5.0])
def test_tuning_reaches_the_target_acceptance(start_scale):
    target = 0.4
    r = run_chain(1, 0, 4, -1.0, 1.0, sweeps=400, thermalization=300, tune=True, tune_interval=10,
                  scale=start_scale, target_acceptance=target, seed=8, progress=False)  # fmt: skip
    assert r.acceptance.mean() == pytest.approx(target, abs=tol.TUNED_ACCEPTANCE_ABS)
    assert r.tuning_scale.size == r.tuning_acceptance.size == r.tuning_seed.size == 30
    assert r.tuning_scale[0] == start_scale
    assert len(set(r.tuning_seed.tolist()) | {8}) == 31  # every block has its own stream
    assert r.tuning_scale.min() <= r.scale_used <= r.tuning_scale.max()
    assert r.parameters.scale == start_scale  # the caller's value stays on record


def test_ctrl_c_stops_between_chunks_and_keeps_the_measurements():
    handler = signal.getsignal(signal.SIGINT)
    options = dict(sweeps=30, thermalization=3, measure_every=3, seed=1, spectra=True, progress=False)
    stopped = run_chain(1, 0, 3, 1.0, 1.0, callback=ctrl_c_at_measurement(2), **options)
    assert signal.getsignal(signal.SIGINT) is handler
    assert stopped.interrupted and not stopped.complete
    assert stopped.measurements == 3 and stopped.spectra.shape[0] == 3
    full = run_chain(1, 0, 3, 1.0, 1.0, **options)
    assert stopped.trace_d4.tolist() == full.trace_d4[:3].tolist()
    assert stopped.sweep.tolist() == full.sweep[:3].tolist()


def test_second_ctrl_c_interrupts_at_once():
    def press_ctrl_c_twice(index, values):
        signal.raise_signal(signal.SIGINT)  # asks the run to stop
        signal.raise_signal(signal.SIGINT)  # insists

    handler = signal.getsignal(signal.SIGINT)
    with pytest.raises(KeyboardInterrupt):
        run_chain(1, 0, 2, 1.0, 1.0, sweeps=10, thermalization=0, seed=1, progress=False, callback=press_ctrl_c_twice)
    assert signal.getsignal(signal.SIGINT) is handler


class TwoRanks:
    """The communicator of one of two ranks: the other rank's requests in turn,
    and on which gathers a Ctrl-C reaches this rank while it waits."""

    def __init__(self, stop, other, ctrl_c_during):
        self.stop, self.other, self.ctrl_c_during, self.gathers = stop, list(other), set(ctrl_c_during), 0

    def allgather(self, mine):
        if self.gathers in self.ctrl_c_during:
            self.stop.requested = True  # the handler runs before the gathered answer is used
        self.gathers += 1
        return [mine, self.other.pop(0)]


@pytest.mark.parametrize(
    "other, ctrl_c_during, answers",
    [
        ([False, False, False], [], [False, False, False]),
        ([False, True, False], [], [False, True, True]),  # the other rank's Ctrl-C stops this one too
        ([False, False, False], [0], [False, True, True]),  # caught while gathering: kept for the next sweep
    ],
)
def test_ranks_agree_on_a_stop_and_lose_no_ctrl_c(other, ctrl_c_during, answers):
    stop = StopRequest()
    comm = TwoRanks(stop, other, ctrl_c_during)
    assert [stop.agreed(comm) for _ in answers] == answers


def test_callback_sees_each_measurement():
    seen = []
    r = run_chain(0, 1, 3, 1.0, 1.0, sweeps=8, thermalization=2, measure_every=2, seed=4, progress=False,
                  callback=lambda i, values: seen.append((i, values["trace_d2"], values["acceptance"])))  # fmt: skip
    assert seen == list(zip(range(4), r.trace_d2.tolist(), r.acceptance.tolist()))


@pytest.mark.parametrize("tune", [False, True], ids=["fixed scale", "tuned scale"])
def test_progress_bar_counts_every_sweep(tune, capsys):
    # 25 thermalisation sweeps: two tuning blocks of 10, the last one taking the 5 left over.
    r = run_chain(1, 0, 2, 1.0, 1.0, sweeps=12, thermalization=25, measure_every=4, tune=tune, tune_interval=10,
                  seed=1, progress=True)  # fmt: skip
    err = capsys.readouterr().err
    assert "37/37" in err and "sweep" in err
    assert r.tuning_scale.size == (2 if tune else 0)


def test_seed_is_drawn_and_recorded_when_omitted():
    r = run_chain(1, 0, 2, 1.0, 1.0, sweeps=4, thermalization=0, progress=False)
    assert 0 <= r.parameters.seed < 2**32
    again = run_chain(1, 0, 2, 1.0, 1.0, sweeps=4, thermalization=0, progress=False, seed=r.parameters.seed)
    assert again.trace_d2.tolist() == r.trace_d2.tolist()


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"sweeps": 10, "measure_every": 3}, "multiple of measure_every"),
        ({"measure_every": 0}, "measure_every must be at least 1"),
        ({"sweeps": -3}, "sweeps must be non-negative"),
        ({"thermalization": -1}, "thermalization must be non-negative"),
        ({"scale": 0.0}, "scale must be positive"),
        ({"scale": math.nan}, "scale must be positive"),
        ({"seed": 2**32}, "seed must lie in"),
        ({"seed": -1}, "seed must lie in"),
        ({"g2": math.inf}, "couplings must be finite"),
        ({"tune": True, "thermalization": 5, "tune_interval": 10}, "at least one block"),
        ({"tune": True, "target_acceptance": 1.0}, "target acceptance"),
        ({"dim": 0}, "Matrix dimension 'dim' must be strictly positive"),
        ({"p": -1}, "cannot contain negative values"),
    ],
)
def test_bad_parameters_are_refused(changes, message):
    args = dict(p=1, q=0, dim=2, g2=1.0, g4=1.0, sweeps=6, thermalization=20, measure_every=1, seed=1)
    args.update(changes)
    with pytest.raises(ValueError, match=message):
        run_chain(**args, progress=False)


def test_unknown_observable_is_named():
    r = run_chain(1, 0, 2, 1.0, 1.0, sweeps=4, thermalization=0, seed=1, progress=False)
    with pytest.raises(KeyError, match="trace_d3"):
        r.estimate("trace_d3")
