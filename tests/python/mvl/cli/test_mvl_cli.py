"""The command line: a tiny study end to end, and one-line errors."""

import os
import subprocess
import sys
from pathlib import Path

import h5py
import pytest

import mvl
from mvl import cli
from mvl.analysis import format_with_error
from mvl.cli import run as run_command
from ctrl_c import ctrl_c_at_measurement

RUN = ["run", "--type", "1", "0", "-N", "3", "--g4", "1", "--sweeps", "60", "--therm", "20",
       "--measure-every", "2", "--no-progress"]  # fmt: skip


def python_m_mvl(*args, cwd):
    """Run `python -m mvl` in a fresh interpreter that imports this mvl."""
    env = dict(os.environ, PYTHONPATH=str(Path(mvl.__file__).parents[1]))
    return subprocess.run([sys.executable, "-m", "mvl", *args], cwd=cwd, env=env, capture_output=True, text=True)


def run_cli(argv, capsys):
    """Exit status, standard output and standard error of `python -m mvl argv`, in process."""
    try:
        code = cli.main(argv)
    except SystemExit as stop:
        code = stop.code
    out, err = capsys.readouterr()
    return code, out, err


@pytest.mark.filterwarnings("ignore::mvl.ShortChainWarning")  # 30 measurements are few on purpose
def test_tiny_study_end_to_end(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    for g2 in ("-2", "1"):
        code, out, err = run_cli([*RUN, "--g2", g2, "--tune", "--tune-interval", "5", "--seed", "6", "--spectra",
                                  "-o", f"g2_{g2}.h5"], capsys)  # fmt: skip
        assert code == 0, err
        for label in ("acceptance", "S", "Tr D^2", "Tr D^4", "chi", f"saved g2_{g2}.h5"):
            assert label in out
    results = [mvl.load(tmp_path / f"g2_{g2}.h5") for g2 in ("-2", "1")]
    assert [r.parameters.g2 for r in results] == [-2.0, 1.0]
    assert all(r.parameters.tune and r.measurements == 30 and r.spectra is not None for r in results)

    code, out, err = run_cli(["table", "g2_-2.h5", "g2_1.h5"], capsys)
    assert code == 0, err
    rows = out.splitlines()
    assert len(rows) == 3 and "Tr D^2" in rows[0]
    for row, r in zip(rows[1:], results):
        e = r.estimate("trace_d2")
        assert format_with_error(e.mean, e.error) in row

    # The plots through `python -m mvl`, as a user types it.
    plot = python_m_mvl("plot", "g2_-2.h5", "g2_1.h5", "-O", "trace_d2", "-O", "susceptibility",
                        "--out-dir", "figures", cwd=tmp_path)  # fmt: skip
    assert plot.returncode == 0, plot.stderr
    expected = {"g2_-2_spectrum.png", "g2_1_spectrum.png", "g2_-2_trace_d2.png", "g2_1_trace_d2.png",
                "scan_trace_d2_vs_g2.png", "scan_susceptibility_vs_g2.png"}  # fmt: skip
    assert {p.name for p in (tmp_path / "figures").iterdir()} == expected
    for name in expected:
        assert (tmp_path / "figures" / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert f"wrote figures/{name}" in plot.stdout


def test_frozen_run_is_reported_in_its_summary_and_marked_by_table(tmp_path, monkeypatch, capsys):
    # HMC at (1, 1), N = 4, g2 = -2 from the identity: a step fixed at 0.2
    # is rejected at every trajectory; the default adapts it.
    monkeypatch.chdir(tmp_path)
    chain = ["run", "--type", "1", "1", "-N", "4", "--g2", "-2", "--sweeps", "200", "--therm", "40",
             "--measure-every", "2", "--seed", "3", "--sampler", "hmc", "--no-progress"]  # fmt: skip
    code, out, err = run_cli([*chain, "--no-tune", "-o", "frozen.h5"], capsys)
    frozen = mvl.load("frozen.h5")
    assert code == 0 and not frozen.parameters.tune
    assert f"warning: {frozen.warnings[0]}" in out.splitlines() and "frozen chain" not in err
    code, out, err = run_cli([*chain, "-o", "mixed.h5"], capsys)
    assert code == 0 and mvl.load("mixed.h5").parameters.tune and "warning" not in out
    code, out, _ = run_cli(["table", "frozen.h5", "mixed.h5"], capsys)
    rows = out.splitlines()
    assert rows[1].split()[4] == "100!" and "!" not in rows[2]
    assert rows[3:] == [f"! frozen.h5: {frozen.warnings[0]}"]


def test_temper_prints_and_records_an_exchange_that_did_not_mix(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    argv = ["temper", "--type", "1", "0", "-N", "4", "--g2", "-4", "-1", "2", "--therm", "40", "--sweeps", "300",
            "--measure-every", "3", "--seed", "2", "--workers", "2", "-o", "wide.h5", "--no-progress"]  # fmt: skip
    code, out, err = run_cli(argv, capsys)
    recorded = mvl.load_tempering("wide.h5").warnings
    assert code == 0 and len(recorded) == 2 and "between rungs 0 (g2 = -4) and 1 (g2 = -1)" in recorded[0]
    assert [f"warning: the exchange did not mix: {message}" for message in recorded] == [
        line for line in out.splitlines() if line.startswith("warning:")
    ]
    assert "no round trip" not in err


def test_tune_and_start_options_reach_the_chain(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    for extra, tune, start in (([], False, "identity"), (["--tune", "--start", "random"], True, "random")):
        code, _, err = run_cli([*RUN, "--g2", "1", "--seed", "1", *extra, "-o", "c.h5"], capsys)
        assert code == 0, err
        assert (mvl.load("c.h5").parameters.tune, mvl.load("c.h5").parameters.start) == (tune, start)


def test_fermion_method_reaches_the_chain_and_its_file(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    argv = ["run", "--type", "1", "3", "-N", "2", "--g2", "0.5", "--g4", "1", "--sweeps", "20", "--therm", "20",
            "--no-progress", "--seed", "2", "--start", "random", "--fermions", "2", "--sampler", "hmc",
            "--fermion-method", "pseudofermion", "-o", "c.h5"]  # fmt: skip
    code, _, err = run_cli(argv, capsys)
    assert code == 0, err
    assert mvl.load("c.h5").parameters.fermion_method == "pseudofermion"


@pytest.mark.parametrize(("extra", "sampler"), [([], "metropolis"), (["--fermions", "2"], "hmc"),
                                               (["--fermions", "2", "--sampler", "metropolis"], "metropolis")])
def test_the_sampler_follows_the_fermions_unless_given(tmp_path, monkeypatch, capsys, extra, sampler):
    # As run_chain: HMC with its moves across the zeros of det' D by default with fermions.
    monkeypatch.chdir(tmp_path)
    argv = ["run", "--type", "1", "0", "-N", "3", "--g2", "-1", "--g4", "1", "--sweeps", "20", "--therm", "20",
            "--no-progress", "--seed", "2", *extra, "-o", "c.h5"]  # fmt: skip
    code, _, err = run_cli(argv, capsys)
    assert code == 0, err
    assert mvl.load("c.h5").parameters.sampler == sampler


@pytest.mark.parametrize(
    ("argv", "status", "message"),
    [
        ([], 2, "required"),
        (["simulate"], 2, "invalid choice"),
        (RUN[:-1], 2, "--g2"),  # missing coupling
        ([*RUN, "--g2", "x"], 2, "invalid float value"),
        ([*RUN, "--g2", "1", "-N", "0"], 2, "must be at least 1"),
        ([*RUN, "--g2", "1", "--type", "1"], 2, "expected 2 arguments"),
        ([*RUN, "--g2", "1", "--measure-every", "7"], 1, "multiple of measure_every"),
        ([*RUN, "--g2", "1", "--type", "-1", "0"], 1, "cannot contain negative values"),
        ([*RUN, "--g2", "1", "--seed", "-4"], 1, "seed must lie in"),
        (["table", "missing.h5"], 1, "missing.h5: no such file"),
        (["plot", "not_hdf5.h5"], 1, "not a readable HDF5 file"),
        (["plot", "foreign.h5"], 1, "holds no mvl chain"),
        # Wasted runs refused before the first sweep.
        ([*RUN, "--g2", "1", "-o", "/proc/x.h5"], 1, "cannot write the chain file '/proc/x.h5'"),
        ([*RUN, "--g2", "1", "--checkpoint", "/proc/x.ckpt"], 1, "cannot write the checkpoint"),
        ([*RUN, "--g2", "-1", "--g4", "-1"], 1, "cannot be normalised"),
        ([*RUN, "--g2", "-1", "--g4", "0"], 1, "cannot be normalised"),
        ([*RUN, "--g2", "1", "--fermions", "2", "--sampler", "metropolis", "--fermion-method", "pseudofermion"], 1,
         "method of HMC"),
        ([*RUN, "--g2", "1", "-o", "c.h5", "--resume"], 1, "no checkpoint at 'c.h5.ckpt'"),
        (["scan", "--type", "1", "0", "-N", "3", "--g2", "1", "--sweeps", "4", "--therm", "0", "-o", "/proc/s.h5"],
         1, "cannot write the scan file"),
        (["temper", "--type", "1", "0", "-N", "3", "--g2", "-2", "-1", "--sweeps", "4", "--therm", "0",
          "-o", "t.h5", "--out-dir", "/proc/plots"], 1, "cannot write the plot"),
        (["temper", "--type", "1", "0", "-N", "3", "--g2", "-1", "-2", "-1.5", "--sweeps", "4", "--therm", "0",
          "-o", "t.h5"], 1, "sorted without repeats"),
    ],
)
def test_errors_are_one_line_without_traceback(argv, status, message, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "not_hdf5.h5").write_text("text")
    with h5py.File(tmp_path / "foreign.h5", "w") as f:
        f["x"] = 1.0
    code, out, err = run_cli(argv, capsys)
    assert code == status
    assert err.count("\n") == 1 and message in err and "Traceback" not in err
    if status == cli.EXIT_USAGE:
        assert "--help')" in err  # points to the help of the (sub)command


def test_interrupted_run_saves_an_incomplete_file_and_exits_130(tmp_path, monkeypatch, capsys):
    def run_with_ctrl_c(*args, **kwargs):
        return mvl.run_chain(*args, callback=ctrl_c_at_measurement(4), **kwargs)

    monkeypatch.setattr(run_command, "run_chain", run_with_ctrl_c)
    code, out, err = run_cli([*RUN, "--g2", "1", "--seed", "2", "-o", str(tmp_path / "cut.h5")], capsys)
    assert code == cli.EXIT_INTERRUPTED
    assert "interrupted after 5 of 30 measurements" in err
    assert "incomplete" in out
    saved = mvl.load(tmp_path / "cut.h5")
    assert saved.interrupted and saved.measurements == 5


def test_run_and_scan_agree_on_the_default_g4(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    base = ["--type", "1", "0", "-N", "3", "--sweeps", "4", "--therm", "0", "--no-progress", "--seed", "1"]
    run_cli(["run", *base, "--g2", "1", "-o", "run.h5"], capsys)
    run_cli(["scan", *base, "--g2", "1", "-o", "scan.h5", "--executor", "serial"], capsys)
    assert mvl.load("run.h5").parameters.g4 == mvl.load_scan("scan.h5").points[0].g4 == 1.0


def test_temper_writes_the_file_the_table_and_the_plots(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    argv = ["temper", "--type", "1", "0", "-N", "3", "--g2-range", "-3", "-1", "4", "--therm", "40", "--sweeps",
            "400", "--measure-every", "2", "--seed", "5", "-o", "t.h5", "--no-progress"]  # fmt: skip
    code, out, err = run_cli(argv, capsys)
    assert code == 0, err
    result = mvl.load_tempering("t.h5")
    assert result.complete and result.parameters.seed == 5 and len(result.chains) == 4
    assert "exchange acceptance per pair" in out and "maximum of chi" in out
    assert {"t_curves.png", "t_replicas.png", "t_exchange.png"} <= {p.name for p in tmp_path.iterdir()}
    assert not (tmp_path / "t.h5.ckpt").exists()  # removed once the output is complete
    code, out, _ = run_cli(["table", "t.h5"], capsys)
    assert code == 0 and out.count("(1,0)") == 4


def test_help_texts_explain_the_physics(capsys):
    code, text, _ = run_cli(["run", "--help"], capsys)
    assert code == 0
    for phrase in ("Clifford type", "coupling of Tr D^2", "thermalisation", "acceptance", "HDF5"):
        assert phrase in text


def test_run_without_output_prints_the_table_only(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    code, out, _ = run_cli([*RUN, "--g2", "-1", "--seed", "3"], capsys)
    assert code == 0 and "seed 3" in out and "Tr D^4" in out and "saved" not in out
    assert list(tmp_path.iterdir()) == []
