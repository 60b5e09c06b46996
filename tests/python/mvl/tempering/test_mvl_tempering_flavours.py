"""Replica exchange in the number of flavours: the k = 2 rung against bosonic
chains reweighted by |det' D|^2, its sectors mixing, the exact scaling
identity of every rung, the exchange ratio against the actions, one k as
before, exact continuation, the record of the ladder and refusals."""

import math
import warnings

import numpy as np
import pytest

import _mvl
import mvl
import mvl_tolerances as tol
from mvl import _engine, cli, gamma_method, proposals_per_sweep, run_chain
from mvl.fermions import fermion_structure, sector_count
from mvl.tempering import load_tempering, loop, run_tempering, save_tempering
from mvl.tempering import flavour_log_ratio, swap_log_ratio
from mvl.tempering import run as tempering_run
from mvl.tempering.sectors import replica_sectors
from ctrl_c import ctrl_c_at_call
from mvl_helpers import reweighted_mean

# (0, 3) at N = 3, k = 2, g2 = -0.5: canonical chains of k = 2 hardly ever cross a zero of det' D
# (docs/validation/fermions.md); the rungs k = 0 and 1 between them carry configurations across.
LADDER = ((0, 3, 3, [-0.5, -0.5, -0.5], 1.0), [0, 1, 2])
LONG = dict(sweeps=20_000, thermalization=500, measure_every=2, seed=7, workers=2, progress=False)
SHORT = dict(sweeps=200, thermalization=20, measure_every=2, seed=6, workers=2, progress=False)


@pytest.fixture(scope="module")
def ladder_run():
    args, k = LADDER
    with warnings.catch_warnings():
        warnings.simplefilter("error", mvl.FrozenChainWarning)  # no replica kept its sector
        return run_tempering(*args, fermions=k, **LONG)


def test_the_k2_rung_matches_bosonic_chains_reweighted_by_the_determinant(ladder_run):
    # The bosonic chain at g2' = -2 (whose <Tr D^2> is near that of k = 2 at g2 = -0.5)
    # reweighted by exp(-(g2 - g2') Tr D^2) |det' D|^2.
    p, q, dim, g2, g4 = 0, 3, 3, -0.5, 1.0
    g2_bosonic, logs = -2.0, []
    bosonic = run_chain(p, q, dim, g2_bosonic, g4, sweeps=400_000, thermalization=500, measure_every=5, seed=5,
                        on_operator=lambda d: logs.append(_engine.log_abs_reduced_determinant(d)),
                        progress=False)  # fmt: skip
    reference = reweighted_mean(bosonic.trace_d2, 2 * np.array(logs) - (g2 - g2_bosonic) * bosonic.trace_d2)
    target = ladder_run.chains[-1]
    assert target.parameters.fermions == 2 and target.parameters.g2 == g2
    direct = target.estimate("trace_d2")
    assert abs(direct.mean - reference.mean) < tol.FERMION_SIGMAS * math.hypot(direct.error, reference.error)
    # and the determinant moves the average by more than the errors
    assert abs(ladder_run.chains[0].estimate("trace_d2").mean - direct.mean) > 10 * direct.error


def test_the_sectors_of_the_k2_rung_and_of_every_replica_mix(ladder_run):
    counting = sector_count(0, 3, 3, 2)
    target = np.minimum(ladder_run.chains[-1].sectors, counting.rank - ladder_run.chains[-1].sectors)
    changes = np.count_nonzero(np.diff(target))
    assert changes > 0.01 * target.size and len(set(target.tolist())) >= 2, changes
    by_replica = replica_sectors(ladder_run)
    folded = np.minimum(by_replica, counting.rank - by_replica)
    assert np.all(np.count_nonzero(np.diff(folded, axis=0), axis=0) > 0.01 * target.size)


def test_every_rung_satisfies_its_scaling_identity(ladder_run):
    # M -> r M at fixed k_r: <2 g2 Tr D^2 + 4 g4 Tr D^4> = n N^2 - n_L + k_r rank(D) on every rung,
    # which a wrong exchange ratio between rungs of different k would break.
    rank = fermion_structure(0, 3, 3).rank
    for chain in ladder_run.chains:
        par = chain.parameters
        e = gamma_method(2 * par.g2 * chain.trace_d2 + 4 * par.g4 * chain.trace_d4)
        exact = proposals_per_sweep(0, 3, 3) + par.fermions * rank
        assert abs(e.mean - exact) < tol.FERMION_SIGMAS * e.error, (par.fermions, e.mean, exact)


def test_the_exchange_ratio_is_that_of_the_actions_with_the_determinant():
    # -[S_a(y) + S_b(x) - S_a(x) - S_b(y)], S_r = g2_r Tr D^2 + g4_r Tr D^4 - k_r log|det' D|,
    # from two random configurations x, y.
    x, y = _mvl.DiracOperator(0, 3, 3), _mvl.DiracOperator(0, 3, 3)
    _engine.randomize(x, 1)
    _engine.randomize(y, 2)
    rungs = [(-0.5, 1.0, 0), (-0.7, 0.8, 2)]

    def action(rung, d):
        g2, g4, k = rung
        return _mvl.Action(g2, g4).calculate_s(d) - k * _engine.log_abs_reduced_determinant(d)

    (a, b), traces = rungs, [(_mvl.Action(1.0, 0.0).calculate_s(d), _mvl.Action(0.0, 1.0).calculate_s(d)) for d in (x, y)]
    direct = -(action(a, y) + action(b, x) - action(a, x) - action(b, y))
    logs = tuple(_engine.log_abs_reduced_determinant(d) for d in (x, y))
    split = swap_log_ratio((a[0], b[0]), (a[1], b[1]), (traces[0][0], traces[1][0]), (traces[0][1], traces[1][1]))
    assert math.isclose(split + flavour_log_ratio((a[2], b[2]), logs), direct, rel_tol=tol.EXACT_REL)
    assert flavour_log_ratio((0, 2), (-math.inf, 1.0)) == -math.inf  # to a rung whose weight vanishes there


def test_one_k_for_every_rung_is_the_run_without_a_flavour_ladder():
    args = ((0, 3, 3, [-0.9, -0.7, -0.5], 1.0))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", mvl.FrozenChainWarning)
        one, each = run_tempering(*args, fermions=2, **SHORT), run_tempering(*args, fermions=[2, 2, 2], **SHORT)
    assert each.parameters == one.parameters and "flavours" not in one.parameters.record()
    for got, want in zip(each.chains, one.chains):
        got.elapsed = want.elapsed
        assert got == want


@pytest.mark.parametrize("g2, fermions, warned", [([-0.5] * 3, [0, 1, 2], True), ([-0.9, -0.7, -0.5], [2, 2, 2], False),
                                                  ([-0.9, -0.7, -0.5], 2, False)])  # fmt: skip
def test_a_flavour_ladder_says_that_its_errors_are_too_small(g2, fermions, warned):
    # Twelve independent ladder runs scattered 1.3 to 2.2 times their Gamma-method errors.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run_tempering(0, 3, 3, g2, 1.0, fermions=fermions, **SHORT)
    said = [w for w in caught if issubclass(w.category, mvl.ShortChainWarning)
            and str(w.message) == tempering_run.FLAVOUR_LADDER_ERRORS]  # fmt: skip
    assert len(said) == int(warned)


def test_ctrl_c_then_resume_and_the_file_keep_a_flavour_ladder(tmp_path):
    # (2, 1) at N = 3: the sign of det' D is recorded on the rung of odd k only.
    args, k = (2, 1, 3, [-0.5, -0.5, -0.5], 1.0), [0, 1, 2]
    options = dict(SHORT, sampler="hmc", scale=0.05)
    warnings.simplefilter("ignore", mvl.FrozenChainWarning)
    whole = run_tempering(*args, fermions=k, **options)
    assert [c.parameters.fermions for c in whole.chains] == k
    assert [c.fermion_sign is not None for c in whole.chains] == [False, True, False]
    path = tmp_path / "t.ckpt"
    with ctrl_c_at_call(loop.TemperingRun, "_sweep_all", 120):
        assert run_tempering(*args, fermions=k, checkpoint=path, **options).interrupted
    resumed = run_tempering(*args, fermions=k, checkpoint=path, resume=True, **options)
    save_tempering(resumed, tmp_path / "t.h5")
    loaded = load_tempering(tmp_path / "t.h5")
    assert loaded.parameters == whole.parameters and loaded.parameters.flavours == tuple(k)
    assert np.array_equal(loaded.replica, whole.replica)
    for got, want in zip(loaded.chains, whole.chains):
        got.elapsed = want.elapsed
        assert got == want
    with pytest.raises(ValueError, match="one number of flavours"):
        mvl.reweight(loaded)


@pytest.mark.parametrize(("g2", "fermions", "changes", "message"), [
    ([-0.5] * 3, [0, -1, 2], {}, "non-negative"),
    ([-0.5] * 3, [0, 2], {}, "one per rung"),
    ([-0.5] * 3, [2, 0, 1], {}, "sorted"),
    ([-0.5, -0.3, -0.5], [0, 1, 2], {}, "sorted"),
    ([-0.5, -0.4, -0.3], [0, 0, 2], {}, None),
    ([-0.5, -0.5, -0.5], [0, 0, 2], {}, "neighbouring rungs must differ"),
    ([-0.5, -0.4, -0.3], [0, 1, 2], dict(tune_ladder=True), "tune_ladder"),
])  # fmt: skip
def test_flavour_ladders_that_make_no_sense_are_refused(g2, fermions, changes, message):
    run = lambda: run_tempering(0, 3, 3, g2, 1.0, fermions=fermions, **{**SHORT, "sweeps": 20, **changes})  # noqa: E731
    if message is None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert run().parameters.flavours == tuple(fermions)
    else:
        with pytest.raises(ValueError, match=message):
            run()


def test_temper_command_takes_a_flavour_ladder(tmp_path, capsys):
    (p, q, dim, g2, _), k = LADDER
    argv = ["temper", "--type", str(p), str(q), "-N", str(dim), "--g2", *map(str, g2), "--fermions", *map(str, k),
            "--sweeps", "200", "--thermalization", "20", "--measure-every", "2", "--seed", "6", "--workers", "2",
            "--no-progress", "-o", str(tmp_path / "t.h5"), "--out-dir", str(tmp_path)]  # fmt: skip
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert cli.main(argv) == 0
        direct = run_tempering(*LADDER[0], fermions=k, **SHORT)
    loaded = load_tempering(tmp_path / "t.h5")
    assert loaded.parameters == direct.parameters
    assert np.array_equal(loaded.chains[-1].sectors, direct.chains[-1].sectors)
    assert "no reweighted curves" in capsys.readouterr().out
