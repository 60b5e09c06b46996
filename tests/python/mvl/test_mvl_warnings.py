"""Runs that did not sample say so: a frozen chain or scan point warns and
keeps the message in its result and its file; a well-mixed one does not."""

import warnings

import h5py
import pytest

import mvl

# (1, 1), N = 4, g2 = -2 from the identity, made to freeze in two ways: a
# Metropolis scale no proposal survives, and an HMC step fixed at its
# starting value (rejected at every trajectory there). Without the culprit
# (Metropolis at scale 0.2, HMC with its adaptive default) the chain mixes.
FROZEN = {"metropolis at scale 1e3": dict(scale=1e3), "hmc with a fixed step": dict(sampler="hmc", tune=False)}
CHAIN = dict(p=1, q=1, dim=4, g2=-2.0, g4=1.0, sweeps=200, thermalization=40, measure_every=2, seed=3,
             progress=False)  # fmt: skip


@pytest.mark.parametrize("culprit", FROZEN.values(), ids=FROZEN.keys())
def test_frozen_chain_warns_and_is_recorded_in_its_result_and_file(culprit, tmp_path):
    with pytest.warns(mvl.FrozenChainWarning, match="frozen chain .*repeat one configuration"):
        frozen = mvl.run_chain(**CHAIN, **culprit, output=tmp_path / "streamed.h5")
    assert len(frozen.warnings) == 1
    assert mvl.load(tmp_path / "streamed.h5").warnings == frozen.warnings
    assert mvl.load(mvl.save(frozen, tmp_path / "saved.h5")).warnings == frozen.warnings

    mixed_settings = {name: value for name, value in culprit.items() if name not in ("scale", "tune")}
    with warnings.catch_warnings():
        warnings.simplefilter("error", mvl.FrozenChainWarning)
        mixed = mvl.run_chain(**CHAIN, **mixed_settings, output=tmp_path / "mixed.h5")
    assert mixed.warnings == () and mvl.load(tmp_path / "mixed.h5").warnings == ()


def test_frozen_scan_point_warns_in_the_calling_process_naming_the_point(tmp_path):
    points = [(1, 1, 4, -2.0, 1.0), mvl.ScanPoint(1, 1, 4, -2.0, 1.0, scale=1e3)]
    settings = {name: CHAIN[name] for name in ("sweeps", "thermalization", "measure_every")}
    with pytest.warns(mvl.FrozenChainWarning, match=r"^point 1 \(type \(1, 1\), N = 4") as caught:
        outcome = mvl.scan(points, **settings, seed=1, executor=mvl.InProcessExecutor(), progress=False)
    assert len([w for w in caught if w.category is mvl.FrozenChainWarning]) == 1
    assert not outcome.results[0].warnings and outcome.results[1].warnings
    mvl.save_scan(outcome, tmp_path / "scan.h5")
    assert [r.warnings for r in mvl.load_scan(tmp_path / "scan.h5").results] == [r.warnings for r in outcome.results]


def test_files_from_before_the_warnings_and_the_start_load_with_their_defaults(tmp_path):
    with pytest.warns(mvl.FrozenChainWarning):
        frozen = mvl.run_chain(**CHAIN, scale=1e3, start="random")
    path = mvl.save(frozen, tmp_path / "old.h5")
    with h5py.File(path, "r+") as f:
        del f.attrs["warnings"], f["parameters"].attrs["start"]
    old = mvl.load(path)
    assert old.warnings == () and old.parameters.start == "identity"
