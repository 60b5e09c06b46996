"""The sectors of tempering runs with fermions: each rung's record against the
configurations, the check that follows replicas through the exchange, and
exact continuation."""

import warnings

import numpy as np
import pytest

import _mvl
import mvl
from mvl import _engine
from mvl.io.state import read_state, write_state
from mvl.tempering import load_tempering, loop, run_tempering, save_tempering
from mvl.tempering.sectors import replica_sectors
from ctrl_c import ctrl_c_at_call

RUN = dict(fermions=2, sweeps=400, thermalization=50, measure_every=2, seed=3, workers=2, progress=False)
HMC = dict(sampler="hmc", scale=0.05)
# (1, 0) at N = 4, k = 2: FermionMetropolis from the identity keeps every replica in the sector
# without negative eigenvalues of M, the HMC rungs (with their moves across the zeros) leave it;
# (0, 3) at N = 3 by Metropolis: the rungs' series change at every few measurements as replicas
# arrive, while some replicas never cross a zero.
CASES = {
    "1-0-metropolis-stuck": ((1, 0, 4, [-3.0, -2.5, -2.0, -1.5], 1.0), {}),
    "1-0-hmc-mixing": ((1, 0, 4, [-3.0, -2.5, -2.0, -1.5], 1.0), HMC),
    "0-3-rungs-change": ((0, 3, 3, [-0.9, -0.7, -0.5], 1.0), {}),
}


def negative_pivots(matrix):
    """The negative eigenvalues of a Hermitian matrix counted as the negative pivots of its
    Gaussian elimination (Sylvester's law of inertia), without an eigensolver."""
    a = np.array(matrix, dtype=np.complex128)
    count = 0
    for k in range(a.shape[0]):
        pivot = a[k, k].real
        count += pivot < 0.0
        a[k + 1:, k + 1:] -= np.outer(a[k + 1:, k], a[k, k + 1:]) / pivot
    return count


def sector_of(p, q, dim, matrices):
    """(1, 0): the negative eigenvalues of M; otherwise those of D (these types have no kernel)."""
    if (p, q) == (1, 0):
        return negative_pivots(matrices[0])
    dirac = _mvl.DiracOperator(p, q, dim)
    _engine.set_matrices(dirac, matrices)
    return int(np.count_nonzero(dirac.get_eigenvalues() < 0.0))


def run_recording_configurations(args, options):
    """The run, and at every measurement each replica's matrices and the replica at each rung."""
    configurations, placements = [], []
    original = loop.TemperingRun._measure

    def measure(self):
        configurations.append([_engine.get_matrices(self.operators[k]).copy() for k in range(self.par.rungs)])
        placements.append(list(self.exchange.at))
        original(self)

    with pytest.MonkeyPatch.context() as patch, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        patch.setattr(loop.TemperingRun, "_measure", measure)
        result = run_tempering(*args, **options)
    return result, configurations, np.array(placements), caught


@pytest.mark.parametrize("case", list(CASES))
def test_sectors_follow_the_configurations_and_stuck_replicas_warn(case):
    args, sampler = CASES[case]
    p, q, dim = args[:3]
    result, configurations, placements, caught = run_recording_configurations(args, {**RUN, **sampler})
    by_replica = np.array([[sector_of(p, q, dim, m) for m in row] for row in configurations])
    fold = dim if (p, q) == (1, 0) else 2 ** ((p + q) // 2) * dim**2
    assert np.array_equal(result.replica, placements)
    for r, chain in enumerate(result.chains):
        assert np.array_equal(chain.sectors, by_replica[np.arange(len(placements)), placements[:, r]])
    assert np.array_equal(replica_sectors(result), by_replica)
    folded = np.minimum(by_replica, fold - by_replica)
    stuck = {k for k in range(folded.shape[1]) if np.all(folded[:, k] == folded[0, k])}
    said = [str(w.message) for w in caught
            if w.category is mvl.FrozenChainWarning and "did not move between the sectors" in str(w.message)]  # fmt: skip
    assert len(said) == len(stuck)
    for k in stuck:
        message = next(m for m in said if m.startswith(f"replica {k} "))
        assert f"was {by_replica[:, k].min()}" in message and message in result.warnings
    if case.endswith("stuck"):
        assert stuck == set(range(len(args[3])))
    if case.endswith("mixing"):
        assert not stuck
    if case.endswith("rungs-change"):  # a rung's series does not show what the replicas did
        rung_sectors = np.column_stack([chain.sectors for chain in result.chains])
        rung_folded = np.minimum(rung_sectors, fold - rung_sectors)
        assert stuck and all(np.any(rung_folded[:, r] != rung_folded[0, r]) for r in range(len(args[3])))


@pytest.mark.parametrize("without_sectors", [False, True], ids=["resumed", "from a checkpoint without sectors"])
def test_ctrl_c_then_resume_keeps_the_sectors(tmp_path, without_sectors):
    args, sampler = CASES["1-0-hmc-mixing"]
    options = {**RUN, **sampler}
    whole = run_tempering(*args, **options)
    path = tmp_path / "t.ckpt"
    with ctrl_c_at_call(loop.TemperingRun, "_sweep_all", 100), warnings.catch_warnings():
        warnings.simplefilter("ignore", mvl.FrozenChainWarning)  # 25 measurements: some replicas kept their sector
        assert run_tempering(*args, checkpoint=path, **options).interrupted
    if without_sectors:  # as a checkpoint written before tempering runs kept the sector
        saved = read_state(path)
        assert len(saved["sectors"][0]) > 0
        del saved["sectors"]
        write_state(path, saved)
    with warnings.catch_warnings():
        warnings.simplefilter("error", mvl.FrozenChainWarning)
        resumed = run_tempering(*args, checkpoint=path, resume=True, **options)
    assert np.array_equal(resumed.replica, whole.replica)
    save_tempering(resumed, tmp_path / "t.h5")
    for got, want in zip(load_tempering(tmp_path / "t.h5").chains, whole.chains):
        assert got.sectors is not None or without_sectors
        if without_sectors:
            assert got.sectors is None
            got.sectors = want.sectors
        got.elapsed = want.elapsed
        assert got == want
