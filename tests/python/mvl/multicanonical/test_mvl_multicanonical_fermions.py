"""Multicanonical runs with fermions: reweighting against fermionic canonical chains, the
scaling identity, the sign of det' D, exact continuation, old files and refusals, for
single-entry walkers and HMC walkers with the dense force or pseudofermions."""

import dataclasses
import warnings
from pathlib import Path

import numpy as np
import pytest

import _mvl
import mvl
from mvl import _engine, cli
from mvl.analysis import format_with_error
from mvl.chain import samplers
from mvl.chain.samplers import proposals_per_sweep
from mvl.fermions import SignProblemWarning, fermion_structure
from mvl.io.state import read_state, write_state
from mvl.multicanonical import load_multicanonical, range_chains, run_multicanonical, save_multicanonical, walk
from mvl.multicanonical.diagnostics import run_warnings
from ctrl_c import ctrl_c_at_call
from mvl_tolerances import FERMION_SIGMAS, MUCA_CANONICAL_SIGMAS

# (2, 0) with k = 2, whose sign of det' D is fixed, by single-entry walkers and
# by HMC walkers with the dense force and with pseudofermions, and (1, 0) with
# k = 1, where it is the sign of det M and is recorded. N = 4 for (1, 0): at
# odd N the symmetry M -> -M makes <sgn> = 0.
CASES = {
    "2-0-k2": dict(p=2, q=0, dim=3, g2_range=(-3.0, -2.0), g4=1.0, fermions=2),
    "2-0-k2-hmc": dict(p=2, q=0, dim=3, g2_range=(-3.0, -2.0), g4=1.0, fermions=2, sampler="hmc", scale=0.05,
                       fermion_method="dense"),
    "2-0-k2-pseudofermion": dict(p=2, q=0, dim=3, g2_range=(-3.0, -2.0), g4=1.0, fermions=2, sampler="hmc",
                                 scale=0.05, fermion_method="pseudofermion"),
    "1-0-k1": dict(p=1, q=0, dim=4, g2_range=(-3.5, -2.5), g4=1.0, fermions=1),
}
RUN = dict(sweeps=12000, thermalization=200, measure_every=2, seed=7, walkers=2, bins=12, iteration_sweeps=300,
           max_iterations=30, range_sweeps=400, progress=False)  # fmt: skip
SHORT = dict(sweeps=60, thermalization=10, measure_every=2, seed=3, walkers=2, bins=8, iteration_sweeps=30,
             max_iterations=4, range_sweeps=40, progress=False)  # fmt: skip


def same(a, b):
    b.elapsed = a.elapsed
    return a == b


@pytest.fixture(scope="module", params=list(CASES))
def fermionic(request):
    return run_multicanonical(**CASES[request.param], **RUN)


def canonical_chain(case, g2):
    return mvl.run_chain(case["p"], case["q"], case["dim"], g2, case["g4"], sweeps=20_000, thermalization=1000,
                         measure_every=2, seed=5, fermions=case["fermions"], sampler="metropolis",
                         progress=False)  # fmt: skip


def interior(result, fraction):
    a, b = result.parameters.g2_range
    return a + fraction * (b - a)


@pytest.mark.parametrize("fraction", [0.2, 0.8])
def test_reweighting_matches_fermionic_canonical_chains(fermionic, fraction):
    # Tr D^2, the condensate and, where the sign is recorded, both the
    # sign-quenched and the signed averages, at two couplings of the interval.
    par, g2 = fermionic.parameters, interior(fermionic, fraction)
    chain = canonical_chain(vars(par), g2)
    reweighted = {"trace_d2": fermionic.observable(fermionic.trace_d2, g2),
                  "condensate": fermionic.observable(fermionic.condensate, g2)}  # fmt: skip
    for name, value in reweighted.items():
        canonical = chain.estimate(name)
        assert abs(value.mean - canonical.mean) < MUCA_CANONICAL_SIGMAS * np.hypot(value.error, canonical.error), name
    assert (fermionic.fermion_sign is None) == (chain.fermion_sign is None)
    if fermionic.fermion_sign is not None:
        signed, canonical = fermionic.signed_observable(fermionic.trace_d2, g2), chain.signed_estimate("trace_d2")
        assert abs(signed.mean - canonical.mean) < MUCA_CANONICAL_SIGMAS * np.hypot(signed.error, canonical.error)


def test_scaling_identity_holds_across_the_interval(fermionic):
    # D -> r D: <2 g2 Tr D^2 + 4 g4 Tr D^4> = n N^2 - n_L + k rank(D) at every g2.
    par = fermionic.parameters
    expected = proposals_per_sweep(par.p, par.q, par.dim) + par.fermions * fermion_structure(par.p, par.q, par.dim).rank
    for g2 in np.linspace(*par.g2_range, 3):
        identity = fermionic.observable(2 * g2 * fermionic.trace_d2 + 4 * par.g4 * fermionic.trace_d4, g2)
        assert abs(identity.mean - expected) < FERMION_SIGMAS * identity.error, g2



def test_sign_is_recorded_where_it_changes_and_files_keep_it(fermionic, tmp_path):
    par = fermionic.parameters
    if fermion_structure(par.p, par.q, par.dim).records_sign(par.fermions):
        assert fermionic.fermion_sign.shape == fermionic.trace_d2.shape
        assert set(np.unique(fermionic.fermion_sign)) <= {-1.0, 1.0}
    else:
        assert fermionic.fermion_sign is None
        with pytest.raises(ValueError, match="records no sign"):
            fermionic.signed_observable(fermionic.trace_d2, par.g2_range[0])
    loaded = load_multicanonical(save_multicanonical(fermionic, tmp_path / "muca.h5"))
    assert loaded.parameters.fermions == par.fermions and same(fermionic, loaded)


@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_then_resume_gives_the_uninterrupted_run(case, tmp_path):
    whole = run_multicanonical(**CASES[case], **SHORT)
    path = tmp_path / "muca.state"
    with ctrl_c_at_call(walk.Walk, "_production_sweep", 20):
        stopped = run_multicanonical(**CASES[case], **SHORT, checkpoint=path)
    assert stopped.interrupted
    resumed = run_multicanonical(**CASES[case], **SHORT, checkpoint=path, resume=True)
    assert same(whole, resumed)
    with pytest.raises(mvl.StateError):  # the checkpoint is of k flavours, not of k + 2
        run_multicanonical(**{**CASES[case], "fermions": CASES[case]["fermions"] + 2}, **SHORT, checkpoint=path,
                           resume=True)  # fmt: skip


# The types whose zeros of det' D separate sectors: (1, 0), whose sector is
# that of M, and (0, 3) and (2, 1), whose sector is that of D.
SECTOR_CASES = {
    "1-0-k1": CASES["1-0-k1"],
    "0-3-k2": dict(p=0, q=3, dim=3, g2_range=(-3.0, -2.0), g4=1.0, fermions=2),
    "2-1-k1": dict(p=2, q=1, dim=3, g2_range=(-3.0, -2.0), g4=1.0, fermions=1),
}


def negative_count(p, q, matrices):
    """n_- of M for (1, 0); otherwise of D outside its kernel, from a new operator holding the matrices."""
    if (p, q) == (1, 0):
        return int(np.count_nonzero(np.linalg.eigvalsh(matrices[0]) < 0.0))
    dirac = _mvl.DiracOperator(p, q, matrices.shape[-1])
    _engine.set_matrices(dirac, matrices)
    spectrum = dirac.get_eigenvalues()[:, 0]
    kept = spectrum[np.argsort(np.abs(spectrum))[fermion_structure(p, q, matrices.shape[-1]).kernel:]]
    return int(np.count_nonzero(kept < 0.0))


def sector_total(p, q, dim):
    """N for (1, 0), rank D otherwise: M -> -M (D -> -D) maps n negative eigenvalues to this less n."""
    return dim if (p, q) == (1, 0) else fermion_structure(p, q, dim).rank


@pytest.mark.parametrize("case", list(SECTOR_CASES))
def test_walkers_record_their_sector_and_say_when_it_never_changed(case, tmp_path):
    # The last measurement is of the operators the final checkpoint keeps.
    path, (p, q) = tmp_path / "muca.state", (SECTOR_CASES[case]["p"], SECTOR_CASES[case]["q"])
    result = run_multicanonical(**SECTOR_CASES[case], **SHORT, checkpoint=path)
    counts = [negative_count(p, q, matrices) for matrices in read_state(path)["operators"]]
    assert result.sectors.shape == result.trace_d2.shape and result.sectors[:, -1].tolist() == counts
    folded = np.minimum(result.sectors, sector_total(p, q, SECTOR_CASES[case]["dim"]) - result.sectors)
    stuck = [w for w, row in enumerate(folded) if np.all(row == row[0])]
    of = "M" if (p, q) == (1, 0) else "D (outside its kernel)"
    said = [m for m in result.warnings if f"number of negative eigenvalues of {of}" in m]
    assert bool(said) == bool(stuck) and (not stuck or str(stuck) in said[0])
    # Walkers held in one sector at every measurement are named, all of them.
    held = dataclasses.replace(result, sectors=np.repeat(result.sectors[:, -1:], result.measurements, axis=1))
    said = [m for m in run_warnings(held, emit=False) if f"number of negative eigenvalues of {of}" in m]
    assert len(said) == 1 and str(list(range(result.sectors.shape[0]))) in said[0]


@pytest.mark.parametrize("case", list(SECTOR_CASES))
def test_a_walker_that_only_goes_between_n_and_its_mirror_is_named(case):
    # n and N - n (rank D - n) are one sector up to M -> -M (D -> -D), whose weight is the same: walker 0
    # alternates between them and never left its sector, walker 1 does the same but once passes through
    # n + 1, walker 2 stays at n. Only 0 and 2 are named.
    p, q, dim = SECTOR_CASES[case]["p"], SECTOR_CASES[case]["q"], SECTOR_CASES[case]["dim"]
    result = run_multicanonical(**SECTOR_CASES[case], **{**SHORT, "walkers": 3})
    n, total, count = 1, sector_total(p, q, dim), result.measurements
    mirrored = np.where(np.arange(count) % 2 == 0, n, total - n)
    crossing = mirrored.copy()
    crossing[count // 2] = n + 1
    held = dataclasses.replace(result, sectors=np.stack([mirrored, crossing, np.full(count, n)]))
    of = "M" if (p, q) == (1, 0) else "D (outside its kernel)"
    said = [m for m in run_warnings(held, emit=False) if f"number of negative eigenvalues of {of}" in m]
    assert len(said) == 1 and said[0].startswith("walkers [0, 2] ")


def test_types_without_sectors_record_none():
    assert run_multicanonical(**CASES["2-0-k2"], **SHORT).sectors is None


def test_a_checkpoint_without_the_sectors_of_its_type_resumes_without_them(tmp_path):
    # As a checkpoint of (0, 3) written before its walkers recorded their sectors.
    whole = run_multicanonical(**SECTOR_CASES["0-3-k2"], **SHORT)
    path = tmp_path / "muca.state"
    with ctrl_c_at_call(walk.Walk, "_production_sweep", 20):
        assert run_multicanonical(**SECTOR_CASES["0-3-k2"], **SHORT, checkpoint=path).interrupted
    saved = read_state(path)
    assert saved["series_sector"].shape[0] > 0
    del saved["series_sector"]
    write_state(path, saved)
    resumed = run_multicanonical(**SECTOR_CASES["0-3-k2"], **SHORT, checkpoint=path, resume=True)
    assert resumed.sectors is None
    assert resumed.warnings == tuple(m for m in whole.warnings if "negative eigenvalues" not in m)
    assert same(whole, dataclasses.replace(resumed, sectors=whole.sectors, warnings=whole.warnings))


def test_the_range_chains_name_themselves_in_their_warnings(monkeypatch):
    # Each chain at an end of the interval warns once more, as any chain may.
    real_chain = range_chains.run_chain

    def chain_that_also_warns(*args, **kwargs):
        warnings.warn("a warning of the chain", mvl.FrozenChainWarning)
        return real_chain(*args, **kwargs)

    monkeypatch.setattr(range_chains, "run_chain", chain_that_also_warns)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run_multicanonical(**CASES["1-0-k1"], **SHORT)
    a, b = CASES["1-0-k1"]["g2_range"]
    assert [str(w.message) for w in caught if "a warning of the chain" in str(w.message)] == [
        f"the range chain at g2 = {a:.6g} (g2_a, the lower end of the interval): a warning of the chain",
        f"the range chain at g2 = {b:.6g} (g2_b, the upper end of the interval): a warning of the chain"]
    # What the chains find themselves, here the sector of M they never left, says which chain found it.
    sectors = [w for w in caught if "the number of negative eigenvalues of M was" in str(w.message)]
    assert sectors and all(w.category is mvl.FrozenChainWarning
                           and str(w.message).startswith("the range chain at g2 = ") for w in sectors)


def test_files_written_before_fermions_load_with_none():
    old = load_multicanonical(Path(__file__).parent / "format1" / "run.h5")
    assert old.parameters.fermions == 0 and old.fermion_sign is None and old.sectors is None
    assert old.parameters.fermion_method == "dense"


def test_the_default_method_is_the_chains_and_a_checkpoint_without_one_is_dense(monkeypatch, tmp_path):
    # With the threshold of pseudofermions lowered to every side, the default
    # (None) of HMC walkers at (2, 0), N = 3 is "pseudofermion", the explicit
    # run's bit for bit, and the range chains are given the walkers' method;
    # a checkpoint that records none (a dense run's, as those written before
    # the walkers had pseudofermions) resumes dense.
    dense, pseudofermion = CASES["2-0-k2-hmc"], CASES["2-0-k2-pseudofermion"]
    whole_dense = run_multicanonical(**dense, **SHORT)
    path = tmp_path / "muca.state"
    with ctrl_c_at_call(walk.Walk, "_production_sweep", 20):
        assert run_multicanonical(**dense, **SHORT, checkpoint=path).interrupted
    assert "fermion_method" not in read_state(path)["parameters"]
    explicit = run_multicanonical(**pseudofermion, **SHORT)
    monkeypatch.setattr(samplers, "PSEUDOFERMION_FROM_SIDE", 1)
    real_chain, methods = range_chains.run_chain, []

    def recording_chain(*args, **kwargs):
        methods.append(kwargs["fermion_method"])
        return real_chain(*args, **kwargs)

    monkeypatch.setattr(range_chains, "run_chain", recording_chain)
    by_default = run_multicanonical(**{**pseudofermion, "fermion_method": None}, **SHORT)
    assert by_default.parameters.fermion_method == "pseudofermion" and same(explicit, by_default)
    resumed = run_multicanonical(**{**dense, "fermion_method": None}, **SHORT, checkpoint=path, resume=True)
    assert resumed.parameters.fermion_method == "dense" and same(whole_dense, resumed)
    assert methods == ["pseudofermion"] * 2


def test_a_sign_near_zero_warns():
    # (1, 0) at odd N: M -> -M flips the sign of det M, so <sgn> = 0.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = run_multicanonical(**{**CASES["1-0-k1"], "dim": 3, "g2_range": (-2.5, -1.5)}, **SHORT)
        result.signed_observable(result.trace_d2, -2.0)
    messages = [str(w.message) for w in caught if issubclass(w.category, SignProblemWarning)]
    assert any("at g2 = -2" in m for m in messages)
    assert any("not clearly away from zero" in m for m in result.warnings)


@pytest.mark.parametrize("changes, message", [
    (dict(eigenvalue_sweeps=1), "eigenvalue moves"),
    (dict(collective_moves=1), "collective moves"),
    (dict(sampler="hmc"), "HMC walkers do not cross"),
    (dict(fermions=-1), "non-negative"),
    (dict(fermion_method="lu"), "fermion_method must be one of"),
    (dict(fermion_method="pseudofermion"), "pseudofermions are a method of HMC"),
    (dict(sampler="hmc", fermion_method="pseudofermion"), "even number of flavours"),
    (dict(p=0, q=2, fermions=2, sampler="hmc", fermion_method="pseudofermion"), "without structural kernel"),
])  # fmt: skip
def test_what_cannot_sample_the_determinant_is_refused(changes, message):
    with pytest.raises(ValueError, match=message):
        run_multicanonical(**{**CASES["1-0-k1"], **SHORT, **changes})


def test_muca_command_passes_the_fermion_method(tmp_path):
    args = ["muca", "--type", "2", "0", "-N", "3", "--g2-range", "-3", "-2", "--fermions", "2", "--sampler", "hmc",
            "--scale", "0.05", "--fermion-method", "pseudofermion", "--sweeps", "60", "--thermalization", "10",
            "--measure-every", "2", "--walkers", "2", "--bins", "8", "--iteration-sweeps", "30", "--max-iterations",
            "4", "--range-sweeps", "40", "--seed", "3", "--no-progress", "-o", str(tmp_path / "muca.h5")]  # fmt: skip
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert cli.main(args) == 0
        direct = run_multicanonical(**CASES["2-0-k2-pseudofermion"], **SHORT)
    assert same(direct, load_multicanonical(tmp_path / "muca.h5"))


def test_muca_command_passes_the_fermions_and_prints_the_signed_averages(tmp_path, capsys):
    # (1, 0) with one flavour: the report adds <sgn> and <Tr D^2 sgn>/<sgn> across the interval.
    case, run = CASES["1-0-k1"], {**SHORT, "sweeps": 100}
    args = ["muca", "--type", "1", "0", "-N", "4", "--g2-range", "-3.5", "-2.5", "--fermions", "1", "--sweeps", "100",
            "--thermalization", "10", "--measure-every", "2", "--walkers", "2", "--bins", "8", "--iteration-sweeps",
            "30", "--max-iterations", "4", "--range-sweeps", "40", "--seed", "3", "--no-progress", "-o",
            str(tmp_path / "muca.h5")]  # fmt: skip
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert cli.main(args) == 0
        direct = run_multicanonical(**case, **run)
    assert same(direct, load_multicanonical(tmp_path / "muca.h5"))
    printed = capsys.readouterr().out
    assert "signed Tr D^2/N^2" in printed
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        signed = direct.signed_observable(direct.trace_d2, -3.5)
    assert format_with_error(signed.mean / 16, signed.error / 16) in printed
