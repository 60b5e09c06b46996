"""HDF5 files of chain results: round trips, layout and safe writing."""

import dataclasses

import h5py
import numpy as np
import pytest

import _mvl
import mvl
from mvl.io import storage
from ctrl_c import ctrl_c_at_measurement
from mvl_helpers import tuned_chain  # noqa: F401 (fixture)


def test_round_trip_gives_an_equal_result(tuned_chain, tmp_path):
    path = mvl.save(tuned_chain, tmp_path / "chain.h5")
    loaded = mvl.load(path)
    assert loaded == tuned_chain
    assert loaded.spectra.shape == tuned_chain.spectra.shape == (200, 9)
    assert loaded.tuning_scale.size > 0 and loaded.complete


def test_file_carries_every_parameter_and_the_versions(tuned_chain, tmp_path):
    path = mvl.save(tuned_chain, tmp_path / "chain.h5")
    with h5py.File(path, "r") as f:
        stored = {name: f["parameters"].attrs[name] for name in f["parameters"].attrs}
        assert stored == dataclasses.asdict(tuned_chain.parameters)
        assert f.attrs["library_version"] == _mvl.__version__
        assert f.attrs["package_version"] == mvl.__version__
        assert f.attrs["complete"] and not f.attrs["interrupted"]
        assert np.array_equal(f["series/trace_d2"][()], tuned_chain.trace_d2)
        assert np.array_equal(f["tuning/seed"][()], tuned_chain.tuning_seed)


def test_interrupted_chain_without_spectra_round_trips_as_incomplete(tmp_path):
    partial = mvl.run_chain(0, 1, 2, 1.0, 1.0, sweeps=12, thermalization=0, seed=3, progress=False,
                            callback=ctrl_c_at_measurement(1))  # fmt: skip
    loaded = mvl.load(mvl.save(partial, tmp_path / "partial.h5"))
    assert loaded == partial
    assert loaded.interrupted and not loaded.complete and loaded.spectra is None
    with h5py.File(tmp_path / "partial.h5", "r") as f:
        assert not f.attrs["complete"]


def test_failed_write_leaves_no_file_and_keeps_the_old_one(tuned_chain, tmp_path, monkeypatch):
    target = tmp_path / "chain.h5"
    target.write_bytes(b"earlier result")

    def write_then_fail(group, result):
        group.create_dataset("half", data=np.arange(3))
        raise OSError("disk full")

    monkeypatch.setattr(storage, "write_result", write_then_fail)
    with pytest.raises(OSError, match="disk full"):
        mvl.save(tuned_chain, target)
    assert target.read_bytes() == b"earlier result"
    assert [p.name for p in tmp_path.iterdir()] == ["chain.h5"]


@pytest.mark.parametrize(
    ("prepare", "message"),
    [
        (lambda f: f.create_dataset("x", data=[1.0]), "holds no mvl chain"),
        (lambda f: f.attrs.update(format=storage.FORMAT, format_version=storage.FORMAT_VERSION + 1), "format version"),
    ],
    ids=["foreign file", "newer format"],
)
def test_loading_refuses_files_it_cannot_read(tmp_path, prepare, message):
    path = tmp_path / "other.h5"
    with h5py.File(path, "w") as f:
        prepare(f)
    with pytest.raises(ValueError, match=message):
        mvl.load(path)


def test_several_chains_share_one_file_in_groups(tuned_chain, tmp_path):
    other = mvl.run_chain(1, 1, 2, 0.5, 1.0, sweeps=6, thermalization=2, seed=9, progress=False)
    with h5py.File(tmp_path / "scan.h5", "w") as f:
        storage.write_result(f.create_group("a"), tuned_chain)
        storage.write_result(f.create_group("b"), other)
    with h5py.File(tmp_path / "scan.h5", "r") as f:
        assert storage.read_result(f["a"]) == tuned_chain
        assert storage.read_result(f["b"]) == other
