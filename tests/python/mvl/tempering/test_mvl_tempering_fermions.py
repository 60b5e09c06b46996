"""Replica exchange with fermions: MBAR against fermionic canonical chains, the sign of
det' D per rung, exact continuation, the record of k and refusals."""

import warnings

import numpy as np
import pytest

import mvl
from mvl import cli
from mvl.fermions import fermion_structure
from mvl import reweight
from mvl.tempering import load_tempering, loop, run_tempering, save_tempering
from mvl.tempering.replicas import checkpoint_parameters
from ctrl_c import ctrl_c_at_call
from mvl_tolerances import MUCA_CANONICAL_SIGMAS

# (2, 0) with k = 2 (a fixed sign of det' D) and (1, 0) with k = 1 at even N
# (the sign of det M, recorded; at odd N its average would vanish).
CASES = {
    "2-0-k2": ((2, 0, 3, [-3.0, -2.6, -2.2, -1.8], 1.0), 2),
    "1-0-k1-hmc": ((1, 0, 4, [-3.5, -3.1, -2.7, -2.3], 1.0), 1),
    "1-0-k1": ((1, 0, 4, [-3.5, -3.1, -2.7, -2.3], 1.0), 1),
}
RUN = dict(sweeps=10_000, thermalization=500, measure_every=2, seed=4, workers=2, progress=False)
SHORT = dict(sweeps=200, thermalization=20, measure_every=2, seed=6, workers=2, progress=False)


def sampler_of(case):
    """HMC rungs (with the moves across the zeros of det' D) for the cases so named."""
    return dict(sampler="hmc", scale=0.05) if case.endswith("hmc") else {}


@pytest.fixture(scope="module", params=list(CASES))
def fermionic(request):
    args, k = CASES[request.param]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", mvl.ExchangeWarning)
        return run_tempering(*args, fermions=k, **RUN, **sampler_of(request.param))


@pytest.mark.parametrize("between", [0, 2])
def test_mbar_matches_fermionic_canonical_chains(fermionic, between):
    # The determinant is common to all rungs: MBAR over them, unchanged, gives
    # the averages of exp(-S) |det' D|^k between the rungs.
    par = fermionic.parameters
    g2 = 0.5 * (par.g2[between] + par.g2[between + 1])
    chain = mvl.run_chain(par.p, par.q, par.dim, g2, par.g4[0], sweeps=20_000, thermalization=1000, measure_every=2,
                          seed=5, fermions=par.fermions, sampler="metropolis", progress=False)  # fmt: skip
    curve = reweight(fermionic, [g2])
    for name in ("trace_d2", "condensate"):
        canonical = chain.estimate(name)
        value, error = getattr(curve, name)[0], getattr(curve, f"{name}_error")[0]
        assert abs(value - canonical.mean) < MUCA_CANONICAL_SIGMAS * np.hypot(error, canonical.error), name


def test_every_rung_records_the_sign_where_it_changes(fermionic, tmp_path):
    par = fermionic.parameters
    records = fermion_structure(par.p, par.q, par.dim).records_sign(par.fermions)
    for chain in fermionic.chains:
        assert chain.parameters.fermions == par.fermions
        assert (chain.fermion_sign is not None) == records
        if records:
            assert chain.fermion_sign.shape == chain.trace_d2.shape
            signed, quenched = chain.signed_estimate("trace_d2"), chain.estimate("trace_d2")
            assert np.isfinite(signed.mean) and np.isfinite(quenched.mean)
    save_tempering(fermionic, tmp_path / "t.h5")
    loaded = load_tempering(tmp_path / "t.h5")
    assert loaded.parameters == par
    for got, want in zip(loaded.chains, fermionic.chains):
        got.elapsed = want.elapsed
        assert got == want


@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_then_resume_gives_the_uninterrupted_run(case, tmp_path):
    args, k = CASES[case]
    warnings.simplefilter("ignore", mvl.ExchangeWarning)
    options = {**SHORT, **sampler_of(case)}
    whole = run_tempering(*args, fermions=k, **options)
    path = tmp_path / "t.ckpt"
    with ctrl_c_at_call(loop.TemperingRun, "_sweep_all", 60):
        assert run_tempering(*args, fermions=k, checkpoint=path, **options).interrupted
    resumed = run_tempering(*args, fermions=k, checkpoint=path, resume=True, **options)
    for got, want in zip(resumed.chains, whole.chains):
        got.elapsed = want.elapsed
        assert got == want
    assert np.array_equal(resumed.replica, whole.replica)


def test_runs_without_fermions_record_what_they_recorded_before():
    args, _ = CASES["2-0-k2"]
    plain = run_tempering(*args, **SHORT).parameters
    assert "fermions" not in plain.record() and "fermions" not in checkpoint_parameters(plain)
    assert run_tempering(*args, fermions=0, **SHORT).parameters == plain
    assert run_tempering(*args, fermions=2, **SHORT).parameters.record()["fermions"] == 2


@pytest.mark.parametrize("changes, message", [
    (dict(eigenvalue_sweeps=1), "eigenvalue moves"),
    (dict(fermions=-1), "non-negative"),
])  # fmt: skip
def test_what_cannot_sample_the_determinant_is_refused(changes, message):
    args, k = CASES["1-0-k1"]
    with pytest.raises(ValueError, match=message):
        run_tempering(*args, **{"fermions": k, **SHORT, **changes})


def test_temper_command_passes_the_fermions(tmp_path):
    args, k = CASES["2-0-k2"]
    argv = ["temper", "--type", "2", "0", "-N", "3", "--g2", *map(str, args[3]), "--fermions", str(k), "--sweeps",
            "200", "--thermalization", "20", "--measure-every", "2", "--seed", "6", "--workers", "2", "--no-progress",
            "-o", str(tmp_path / "t.h5"), "--out-dir", str(tmp_path)]  # fmt: skip
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert cli.main(argv) == 0
    loaded, direct = load_tempering(tmp_path / "t.h5"), run_tempering(*args, fermions=k, **SHORT)
    assert loaded.parameters == direct.parameters
    assert np.array_equal(loaded.chains[0].trace_d2, direct.chains[0].trace_d2)
