"""Exact sampler state, checkpoints and resume, streamed chain files."""

import contextlib
import json
import math
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import h5py
import numpy as np
import pytest

import _mvl
import mvl
from mvl import _engine
from mvl.io.state import StateError, pack, read_state, restore_sampler, sampler_state, unpack, write_state
from ctrl_c import ctrl_c_at_call, ctrl_c_at_measurement

CHILD = Path(__file__).with_name("kill_child.py")
TYPES_UP_TO_5 = [(p, s - p) for s in range(1, 6) for p in range(s + 1)]


def continue_both(first, second, sweeps):
    """Run two (sampler, operator) pairs side by side; their matrices after each call."""
    for _ in range(sweeps):
        rates = [_engine.update(sampler, dirac) for sampler, dirac in (first, second)]
        assert rates[0] == rates[1]
        assert np.array_equal(_engine.get_matrices(first[1]), _engine.get_matrices(second[1]))


@pytest.mark.parametrize(("p", "q"), TYPES_UP_TO_5)
def test_saved_state_continues_bit_for_bit(p, q):
    dirac = _mvl.DiracOperator(p, q, 3)
    _engine.randomize(dirac, 11)
    sampler = _mvl.Metropolis(-1.0, 1.0, 0.3, 1, 99)
    for _ in range(3):
        _engine.update(sampler, dirac)
    saved = unpack(pack({"operator": _engine.get_matrices(dirac), **sampler_state(sampler)}))
    copy = _mvl.DiracOperator(p, q, 3)
    _engine.set_matrices(copy, saved["operator"])
    continue_both((sampler, dirac), (restore_sampler(saved), copy), sweeps=4)


def test_generator_state_survives_any_point_of_a_block():
    # Calls of one sweep at N = 1 draw 4 to 6 variates, so the saved positions
    # walk through the generator's block of twelve.
    first = (_mvl.Metropolis(1.0, 1.0, 0.5, 1, 3), _mvl.DiracOperator(1, 0, 1))
    for _ in range(15):
        second = (restore_sampler(sampler_state(first[0])), _mvl.DiracOperator(1, 0, 1))
        _engine.set_matrices(second[1], _engine.get_matrices(first[1]))
        continue_both(first, second, sweeps=1)


def rewrite_version(data, version):
    """The same state under another format version, with a valid checksum."""
    import hashlib

    body = data[:8] + version.to_bytes(4, "little") + data[12:-32]
    return body + hashlib.sha256(body).digest()


@pytest.mark.parametrize(
    ("damage", "message"),
    [
        (lambda d: d[:-1], "corrupted or truncated"),
        (lambda d: d[:40], "corrupted or truncated"),
        (lambda d: d[:20] + bytes([d[20] ^ 1]) + d[21:], "corrupted or truncated"),
        (lambda d: b"NOTSTATE" + d[8:], "not an mvl state"),
        (lambda d: b"", "not an mvl state"),
        (lambda d: rewrite_version(d, 2), "version 2"),
    ],
    ids=["one byte short", "truncated", "one bit flipped", "wrong magic", "empty", "other version"],
)
def test_damaged_states_are_refused(damage, message):
    data = pack({"x": np.arange(5.0), "name": "a"})
    assert unpack(data)["name"] == "a"
    with pytest.raises(StateError, match=message):
        unpack(damage(data))


def test_state_arrays_are_stored_little_endian():
    big = np.arange(3, dtype=">f8")
    data = pack({"x": big})
    assert np.arange(3, dtype="<f8").tobytes() in data
    assert unpack(data)["x"].tolist() == [0.0, 1.0, 2.0]


def test_impossible_generator_states_are_refused():
    sampler = _mvl.Metropolis(1.0, 1.0, 0.5, 1, 3)
    state = _engine.get_generator_state(sampler)
    for bad in ([*state[:11], 2**48, *state[12:]], [*state[:12], 2, state[13]], state[:5]):
        with pytest.raises(ValueError):
            _engine.set_generator_state(sampler, bad)
    assert _engine.get_generator_state(sampler) == state


def test_matrices_must_fit_and_be_hermitian():
    dirac = _mvl.DiracOperator(1, 1, 2)
    before = _engine.get_matrices(dirac)
    with pytest.raises(ValueError, match="shape"):
        _engine.set_matrices(dirac, np.zeros((2, 3, 3), complex))
    with pytest.raises(ValueError, match="not exactly Hermitian"):
        _engine.set_matrices(dirac, before + 1e-300j)
    assert np.array_equal(_engine.get_matrices(dirac), before)


# --- checkpoints of chains -------------------------------------------------

CHAIN = dict(sweeps=60, thermalization=20, measure_every=3, tune=True, tune_interval=10, seed=7, spectra=True)


def assert_same_chain(result, reference):
    result.elapsed = reference.elapsed
    assert result == reference


@pytest.mark.parametrize(
    ("streamed", "p", "q", "moves", "fermions", "sampler"),
    [(False, 1, 1, 0, 0, "metropolis"), (True, 1, 1, 0, 0, "metropolis"), (True, 1, 0, 1, 0, "metropolis"),
     (True, 1, 0, 0, 1, "metropolis"), (True, 1, 0, 0, 1, None), (True, 2, 1, 0, 2, None)],
    ids=["in memory", "streamed to a file", "with eigenvalue moves", "with a fermion and its sign",
         "HMC with a fermion, by default", "HMC with zero-crossing sweeps"],
)  # fmt: skip
def test_ctrl_c_then_resume_gives_the_uninterrupted_chain(tmp_path, streamed, p, q, moves, fermions, sampler):
    chain = dict(CHAIN, eigenvalue_sweeps=moves, fermions=fermions, sampler=sampler)
    reference = mvl.run_chain(p, q, 3, -1.0, 1.0, progress=False, **chain)
    output = tmp_path / "chain.h5" if streamed else None
    options = dict(chain, progress=False, output=output, checkpoint=tmp_path / "chain.ckpt")
    stopped = mvl.run_chain(p, q, 3, -1.0, 1.0, callback=ctrl_c_at_measurement(4), **options)
    assert stopped.interrupted and stopped.measurements == 5
    if streamed:
        assert not mvl.load(output).complete and mvl.load(output).measurements == 5
    options.pop("seed")  # taken from the checkpoint
    resumed = mvl.run_chain(p, q, 3, -1.0, 1.0, resume=True, **options)
    assert_same_chain(resumed, reference)
    if streamed:
        stored = mvl.load(output)
        assert stored.complete
        assert_same_chain(stored, reference)


def test_a_checkpoint_without_the_sector_counts_resumes_without_them(tmp_path):
    # As a checkpoint of a (2, 1) chain with fermions written before it counted the negative eigenvalues of D.
    chain = dict(CHAIN, fermions=2, sampler="hmc", progress=False)
    reference = mvl.run_chain(2, 1, 3, -1.0, 1.0, **chain)
    options = dict(chain, checkpoint=tmp_path / "chain.ckpt")
    mvl.run_chain(2, 1, 3, -1.0, 1.0, callback=ctrl_c_at_measurement(4), **options)
    saved = read_state(tmp_path / "chain.ckpt")
    assert saved["sectors"].size == 5
    del saved["sectors"]
    write_state(tmp_path / "chain.ckpt", saved)
    options.pop("seed")
    resumed = mvl.run_chain(2, 1, 3, -1.0, 1.0, resume=True, **options)
    assert resumed.warnings == tuple(m for m in reference.warnings if "negative eigenvalues" not in m)
    assert resumed.sectors is None
    resumed.warnings, resumed.sectors = reference.warnings, reference.sectors
    assert_same_chain(resumed, reference)


@pytest.mark.parametrize("measured", [0, 5], ids=["before any measurement", "after five"])
def test_a_checkpoint_from_before_the_condensate_resumes(tmp_path, measured):
    """A checkpoint (and chain file) as written before the condensate was
    recorded: the run continues bit for bit, and records the condensate only
    if it had measured nothing yet."""
    reference = mvl.run_chain(2, 0, 3, -1.0, 1.0, progress=False, **CHAIN)
    options = dict(CHAIN, progress=False, output=tmp_path / "chain.h5", checkpoint=tmp_path / "chain.ckpt")
    if measured:
        mvl.run_chain(2, 0, 3, -1.0, 1.0, callback=ctrl_c_at_measurement(measured - 1), **options)
    else:  # stopped in the thermalisation: a Ctrl-C during the first call of the sampler
        with ctrl_c_at_call(mvl.chain.loop.ChainRun, "_call_sampler", 1):
            assert mvl.run_chain(2, 0, 3, -1.0, 1.0, **options).measurements == 0
    saved = read_state(tmp_path / "chain.ckpt")
    del saved["trace_modes"]
    for newer in ("collective_moves", "fermions"):  # parameters that came with or after the condensate
        del saved["parameters"][newer]
    write_state(tmp_path / "chain.ckpt", saved)
    with h5py.File(tmp_path / "chain.h5", "a") as f:
        del f["series"]["trace_modes"]
    options.pop("seed")
    resumed = mvl.run_chain(2, 0, 3, -1.0, 1.0, resume=True, **options)
    if measured:
        assert resumed.trace_modes is None and mvl.load(tmp_path / "chain.h5").trace_modes is None
        resumed.trace_modes = reference.trace_modes  # everything else is the uninterrupted chain
    assert_same_chain(resumed, reference)


def test_finished_chain_resumes_to_the_same_result(tmp_path):
    options = dict(CHAIN, progress=False, checkpoint=tmp_path / "c.ckpt")
    first = mvl.run_chain(1, 0, 3, -1.0, 1.0, **options)
    again = mvl.run_chain(1, 0, 3, -1.0, 1.0, resume=True, **options)
    assert_same_chain(again, first)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"g2": -2.0}, "parameter g2 -1.0 in the checkpoint, -2.0 now"),
        ({"seed": 8}, "parameter seed 7"),
        ({"spectra": False}, "parameter spectra"),
        ({"output": "other.h5"}, "chain file"),
    ],
)
def test_resume_of_another_run_is_refused_and_changes_nothing(tmp_path, change, message):
    checkpoint = tmp_path / "c.ckpt"
    mvl.run_chain(1, 0, 3, -1.0, 1.0, progress=False, checkpoint=checkpoint, callback=ctrl_c_at_measurement(2), **CHAIN)
    saved = checkpoint.read_bytes()
    args = {**CHAIN, "g2": -1.0, **change}
    if "output" in args:
        args["output"] = tmp_path / args["output"]
    with pytest.raises(StateError, match=message):
        mvl.run_chain(1, 0, 3, g4=1.0, progress=False, checkpoint=checkpoint, resume=True, **args)
    assert checkpoint.read_bytes() == saved
    assert not (tmp_path / "other.h5").exists()


def test_missing_damaged_or_foreign_checkpoints_are_refused(tmp_path):
    checkpoint = tmp_path / "c.ckpt"
    with pytest.raises(StateError, match="no checkpoint"):
        mvl.run_chain(1, 0, 3, -1.0, 1.0, checkpoint=checkpoint, resume=True, progress=False, **CHAIN)
    mvl.run_chain(1, 0, 3, -1.0, 1.0, progress=False, checkpoint=checkpoint, callback=ctrl_c_at_measurement(2), **CHAIN)
    data = checkpoint.read_bytes()
    checkpoint.write_bytes(data[: len(data) // 2])
    with pytest.raises(StateError, match="corrupted or truncated"):
        mvl.run_chain(1, 0, 3, -1.0, 1.0, checkpoint=checkpoint, resume=True, progress=False, **CHAIN)
    write_state(checkpoint, {**unpack(data), "library_version": "0.1.0"})
    with pytest.raises(StateError, match="library_version '0.1.0' in the checkpoint"):
        mvl.run_chain(1, 0, 3, -1.0, 1.0, checkpoint=checkpoint, resume=True, progress=False, **CHAIN)
    write_state(checkpoint, {"kind": "mvl.scan"})
    with pytest.raises(StateError, match="'mvl.scan' run"):
        mvl.run_chain(1, 0, 3, -1.0, 1.0, checkpoint=checkpoint, resume=True, progress=False, **CHAIN)


def test_a_checkpoint_in_use_is_refused_to_a_second_run(tmp_path):
    checkpoint, refusals = tmp_path / "c.ckpt", []

    def start_another(index, values):
        if index == 1:
            with pytest.raises(ValueError, match="in use by another run") as refused:
                mvl.run_chain(1, 0, 3, -1.0, 1.0, checkpoint=checkpoint, resume=True, progress=False, **CHAIN)
            refusals.append(refused)

    first = mvl.run_chain(1, 0, 3, -1.0, 1.0, checkpoint=checkpoint, checkpoint_every=1e-6, progress=False,
                          callback=start_another, **CHAIN)  # fmt: skip
    assert first.complete and len(refusals) == 1
    assert not (tmp_path / "c.ckpt.lock").exists()


def test_fresh_run_does_not_overwrite_a_checkpoint(tmp_path):
    checkpoint = tmp_path / "c.ckpt"
    checkpoint.write_bytes(b"precious")
    with pytest.raises(ValueError, match="exists: resume it"):
        mvl.run_chain(1, 0, 3, -1.0, 1.0, checkpoint=checkpoint, progress=False, **CHAIN)
    assert checkpoint.read_bytes() == b"precious"


# --- kills -----------------------------------------------------------------


def run_child(job, tmp_path, kill_after=None):
    """Run the job in a child process group; SIGKILL the group ``kill_after``
    seconds after its checkpoint exists, if it still runs. The exit status."""
    job_file = tmp_path / "job.json"
    job_file.write_text(json.dumps(job))
    # stderr goes to a file, not a pipe: a read of a pipe would wait for every
    # process that holds it, and the group's survivors of a kill (below) might.
    errors = tmp_path / "child.stderr"
    with errors.open("wb") as sink:
        child = subprocess.Popen([sys.executable, str(CHILD), str(job_file)], start_new_session=True, stderr=sink)
    if kill_after is not None:
        # Measured from the first checkpoint, so that the kill falls inside the
        # run however fast the machine is.
        marker = Path(job["checkpoint"]) / "scan.state" if job["kind"] == "scan" else Path(job["checkpoint"])
        while child.poll() is None and not marker.exists():
            time.sleep(0.005)
    try:
        child.wait(timeout=kill_after)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        # A process the child was forking as the signal came (a multiprocessing
        # forkserver) can outlive it in the group: kill the group again.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, signal.SIGKILL)
    error = errors.read_text(errors="replace")
    assert child.returncode in (0, -signal.SIGKILL), error
    return child.returncode


def kill_and_resume(job, tmp_path, seed, kills=3):
    """Kill the job at seeded random moments and inside a checkpoint write,
    then let it finish; the number of kills that landed."""
    rng = np.random.default_rng(seed)
    landed = 0
    for moment in rng.uniform(0.05, 0.6, size=kills):
        landed += run_child(job, tmp_path, kill_after=float(moment)) != 0
    landed += run_child({**job, "kill_in_write": int(rng.integers(1, 4))}, tmp_path) != 0
    assert run_child(job, tmp_path) == 0
    return landed


KILLED_CHAIN = dict(sweeps=10_000, thermalization=200, measure_every=10, tune=True, tune_interval=20, seed=3,
                    spectra=True)  # fmt: skip


@pytest.mark.parametrize("seed", [1, 2])
def test_killed_chain_resumes_to_the_uninterrupted_result(tmp_path, seed):
    args = [1, 3, 5, -2.0, 1.0]
    job = dict(kind="chain", args=args, options=KILLED_CHAIN, output=str(tmp_path / "chain.h5"),
               checkpoint=str(tmp_path / "chain.ckpt"), checkpoint_every=0.05)  # fmt: skip
    landed = kill_and_resume(job, tmp_path, seed)
    assert landed >= 2
    reference = mvl.run_chain(*args, progress=False, **KILLED_CHAIN)
    assert_same_chain(mvl.load(tmp_path / "chain.h5"), reference)


def test_killed_scan_resumes_to_the_uninterrupted_scan(tmp_path):
    points = [[1, 3, 4, g2, 1.0] for g2 in (-3.0, -2.0, -1.0, 0.0)]
    options = dict(sweeps=2000, thermalization=100, measure_every=10, tune=True, tune_interval=20, seed=5)
    job = dict(kind="scan", points=points, options=options, output=str(tmp_path / "scan.h5"),
               checkpoint=str(tmp_path / "scan.ckpt"), checkpoint_every=0.05)  # fmt: skip
    assert kill_and_resume(job, tmp_path, seed=3, kills=2) >= 1
    resumed = mvl.load_scan(tmp_path / "scan.h5")
    reference = mvl.scan(points, executor=mvl.InProcessExecutor(), progress=False, **options)
    for got, want in zip(resumed.results, reference.results):
        assert_same_chain(got, want)


def test_killed_tempering_resumes_to_the_uninterrupted_run(tmp_path):
    args = [1, 3, 4, [-3.0, -2.5, -2.0], 1.0]
    options = dict(sweeps=6000, thermalization=100, measure_every=5, swap_every=2, seed=8, tune_interval=20,
                   spectra=True, workers=2)  # fmt: skip
    job = dict(kind="temper", args=args, options=options, output=str(tmp_path / "t.h5"),
               checkpoint=str(tmp_path / "t.ckpt"), checkpoint_every=0.05)  # fmt: skip
    assert kill_and_resume(job, tmp_path, seed=4) >= 2
    resumed = mvl.tempering.load_tempering(tmp_path / "t.h5")
    reference = mvl.tempering.run_tempering(*args, progress=False, **options)
    assert np.array_equal(resumed.replica, reference.replica)
    assert np.array_equal(resumed.swap_accepted, reference.swap_accepted)
    assert np.array_equal(resumed.round_trips, reference.round_trips)
    for got, want in zip(resumed.chains, reference.chains):
        assert_same_chain(got, want)


# --- bad input that would waste a run --------------------------------------


@pytest.mark.parametrize("where", ["output", "checkpoint"])
def test_unwritable_paths_fail_before_the_first_sweep(where):
    seen = []
    with pytest.raises(ValueError, match="cannot write"):
        mvl.run_chain(1, 0, 3, -1.0, 1.0, progress=False, callback=lambda i, v: seen.append(i),
                      **{where: "/proc/x.h5"}, **CHAIN)  # fmt: skip
    assert not seen


@pytest.mark.parametrize(("g2", "g4"), [(-1.0, -1.0), (1.0, -0.5), (-1.0, 0.0), (0.0, 0.0)])
def test_unnormalisable_couplings_are_refused(g2, g4):
    with pytest.raises(ValueError, match="cannot be normalised"):
        mvl.run_chain(1, 0, 3, g2, g4, sweeps=3, thermalization=0, progress=False)
    with pytest.raises(ValueError, match="cannot be normalised"):
        mvl.scan([(1, 0, 3, 1.0, 1.0), (1, 0, 3, g2, g4)], sweeps=3, thermalization=0,
                 executor=mvl.InProcessExecutor(), progress=False)  # fmt: skip


def test_gaussian_couplings_are_accepted():
    r = mvl.run_chain(1, 0, 2, 1.0, 0.0, sweeps=3, thermalization=0, progress=False, seed=1)
    assert r.complete and math.isfinite(r.trace_d2.mean())
