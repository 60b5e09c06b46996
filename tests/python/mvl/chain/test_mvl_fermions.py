"""Chains with k flavours of complex fermions, weight exp(-S) |det' D|^k:
the kernel and sign of det' D per type, the exact scaling identity, bosonic
chains reweighted by |det' D|^k, the mixing of the number of negative
eigenvalues, and what fermions are refused with."""

import warnings

import h5py
import numpy as np
import pytest

import _mvl
import mvl
import mvl_tolerances as tol
from mvl_helpers import reweighted_mean
from mvl import _engine, gamma_method, proposals_per_sweep, run_chain
from mvl.fermions import SignProblemWarning, fermion_structure, reduced_determinant_sign, sign_problems


TYPES_UP_TO_4 = [(p, s - p) for s in range(1, 5) for p in range(s + 1)]


@pytest.mark.parametrize(("p", "q"), TYPES_UP_TO_4)
def test_kernel_and_sign_of_the_table_hold_at_random_configurations(p, q):
    for dim in (2, 3):
        structure = fermion_structure(p, q, dim)
        dirac = _mvl.DiracOperator(p, q, dim)
        signs = set()
        for seed in range(12):
            _engine.randomize(dirac, 100 * dim + seed)
            spectrum = _engine.eigenvalues(dirac)[:, 0]
            assert spectrum.size == structure.side
            assert np.count_nonzero(np.abs(spectrum) < 1e-9 * np.abs(spectrum).max()) == structure.kernel
            signs.add(reduced_determinant_sign(spectrum, structure.kernel))
        # A fixed sign is the one of the table; a changing one shows both values.
        assert signs == ({-1.0, 1.0} if structure.sign is None else {float(structure.sign)}), (dim, signs)


# (type, N, k, g2): every path of the sampler (the kept inverse, the spectra of
# the kernel types) and a changing sign; about a second each.
SCALING_CASES = [
    ((1, 0), 3, 1, -1.0),
    ((1, 0), 3, 2, -1.0),
    ((0, 1), 3, 2, -1.0),
    ((0, 2), 2, 1, 0.5),
    ((2, 1), 2, 1, 0.5),
    ((1, 3), 2, 2, 0.5),
]


@pytest.mark.parametrize(("pq", "dim", "k", "g2"), SCALING_CASES)
def test_chain_satisfies_the_fermionic_scaling_identity(pq, dim, k, g2):
    # M -> r M scales S by r^2, r^4 and |det' D|^k by r^(k rank): with the
    # n N^2 - n_L real degrees of freedom that D sees,
    # <2 g2 Tr D^2 + 4 g4 Tr D^4> = n N^2 - n_L + k rank(D).
    g4 = 1.0
    r = run_chain(*pq, dim, g2, g4, sweeps=6000, thermalization=500, measure_every=2, scale=0.4, seed=21,
                  start="random", sampler="metropolis", fermions=k, progress=False)  # fmt: skip
    e = gamma_method(2 * g2 * r.trace_d2 + 4 * g4 * r.trace_d4)
    exact = proposals_per_sweep(*pq, dim) + k * fermion_structure(*pq, dim).rank
    bosonic = proposals_per_sweep(*pq, dim)
    assert abs(e.mean - exact) < tol.FERMION_SIGMAS * e.error
    assert abs(e.mean - bosonic) > tol.FERMION_SIGMAS * e.error  # the identity tells the weights apart


@pytest.mark.parametrize(("pq", "dim", "k"), [((1, 0), 3, 1), ((0, 1), 3, 1), ((2, 0), 2, 1)])
def test_fermionic_chain_matches_the_bosonic_chain_reweighted_by_the_determinant(pq, dim, k):
    g2, g4 = -0.5, 1.0
    logs = []
    bosonic = run_chain(*pq, dim, g2, g4, sweeps=40_000, thermalization=500, measure_every=4, scale=0.4, seed=5,
                        on_operator=lambda d: logs.append(_engine.log_abs_reduced_determinant(d)),
                        progress=False)  # fmt: skip
    fermionic = run_chain(*pq, dim, g2, g4, sweeps=20_000, thermalization=500, measure_every=2, scale=0.4, seed=6,
                          start="random", sampler="metropolis", fermions=k, progress=False)  # fmt: skip
    reweighted = reweighted_mean(bosonic.trace_d2, k * np.array(logs))
    direct = fermionic.estimate("trace_d2")
    combined = np.hypot(reweighted.error, direct.error)
    assert abs(reweighted.mean - direct.mean) < tol.FERMION_SIGMAS * combined
    # and the fermions move the average by more than the errors
    assert abs(bosonic.estimate("trace_d2").mean - direct.mean) > tol.FERMION_SIGMAS * combined


def test_number_of_negative_eigenvalues_mixes():
    # (1, 0): det D = prod_i 2 l_i prod_(i<j) (l_i + l_j)^2 vanishes wherever an
    # eigenvalue of M or a sum of two crosses zero; the single-entry steps with
    # the exact ratio of determinants cross those zeros.
    negatives = []
    r = run_chain(1, 0, 4, 0.5, 1.0, sweeps=4000, thermalization=200, measure_every=4, scale=0.3, seed=2,
                  start="random", sampler="metropolis", fermions=2,
                  on_spectrum=lambda s: negatives.append(int(np.count_nonzero(s < 0))),
                  progress=False)  # fmt: skip
    values, counts = np.unique(negatives, return_counts=True)
    assert r.complete
    assert values.size >= 3, dict(zip(values, counts))
    assert counts.max() < 0.9 * len(negatives)


def test_odd_flavours_record_the_sign_and_give_signed_averages(tmp_path):
    r = run_chain(1, 0, 3, 0.5, 1.0, sweeps=4000, thermalization=200, measure_every=4, seed=3, start="random",
                  sampler="metropolis", fermions=1, output=tmp_path / "chain.h5", progress=False)  # fmt: skip
    assert r.fermion_sign is not None and set(np.unique(r.fermion_sign)) == {-1.0, 1.0}
    s = r.fermion_sign
    signed = r.signed_estimate("trace_d2")
    assert signed.mean == pytest.approx(np.mean(r.trace_d2 * s) / np.mean(s), rel=1e-12)
    stored = mvl.load(tmp_path / "chain.h5")
    assert stored.parameters.fermions == 1 and np.array_equal(stored.fermion_sign, s)
    even = run_chain(1, 0, 3, 0.5, 1.0, sweeps=40, thermalization=0, seed=3, sampler="metropolis", fermions=2,
                     progress=False)  # fmt: skip
    assert even.fermion_sign is None
    with pytest.raises(ValueError, match="records no sign"):
        even.signed_estimate("trace_d2")


def test_sign_near_zero_warns():
    alternating = np.tile([1.0, -1.0], 500)
    assert sign_problems(alternating) and not sign_problems(np.ones(1000))
    with pytest.warns(SignProblemWarning, match="not clearly away from zero"):
        # both signs of det M about equally likely: <sgn> about 0
        run_chain(1, 0, 3, -1.0, 1.0, sweeps=2000, thermalization=200, measure_every=2, scale=0.4, seed=4,
                  start="random", sampler="metropolis", fermions=1, progress=False)  # fmt: skip


def test_chain_that_keeps_its_sector_warns():
    # (1, 0), N = 6, k = 2 from the identity (every eigenvalue of M positive):
    # the sector with no negative eigenvalue is metastable.
    with pytest.warns(mvl.FrozenChainWarning, match="negative eigenvalues of M was 0 at all 100 measurements"):
        run_chain(1, 0, 6, -1.0, 1.0, sweeps=500, thermalization=100, measure_every=5, scale=0.3, seed=4,
                  sampler="metropolis", fermions=2, progress=False)  # fmt: skip


@pytest.mark.parametrize(("pq", "k", "sampler"), [((0, 3), 2, "metropolis"), ((2, 1), 1, "hmc"), ((2, 1), 2, "hmc")])
def test_chains_of_other_types_with_sectors_say_when_they_kept_one(pq, k, sampler):
    # The sector of D: its negative eigenvalues (these types have no kernel), counted here
    # from the operator at every measurement; D -> -D takes n of them to rank D - n.
    counts = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run_chain(*pq, 3, -1.0, 1.0, sweeps=200, thermalization=50, measure_every=2, seed=4, sampler=sampler,
                  fermions=k, on_operator=lambda d: counts.append(int(np.count_nonzero(d.get_eigenvalues() < 0))),
                  progress=False)  # fmt: skip
    folded = np.minimum(counts, fermion_structure(*pq, 3).rank - np.array(counts))
    said = [w for w in caught if "negative eigenvalues of D (outside its kernel) was" in str(w.message)]
    assert len(said) == int(np.all(folded == folded[0]))
    assert all(w.category is mvl.FrozenChainWarning and f"at all {len(counts)} measurements" in str(w.message)
               for w in said)


@pytest.mark.parametrize(
    ("counts", "stuck"),
    [([1, 1, 1], "was 1 at all 3"), ([1, 5, 5, 1], "was 1 or 5 (which M -> -M exchange) at all 4"),
     ([1, 2, 5], None), ([3, 3], "was 3 at all 2")],
)
def test_sectors_are_counted_up_to_the_sign_of_m(counts, stuck):
    # N = 6: M -> -M takes n negative eigenvalues to 6 - n, a sector of the same weight.
    found = mvl.fermions.sector_problems(counts, 6)
    assert (found == ()) if stuck is None else (stuck in found[0])
    # The same counts of D's eigenvalues, D of rank 6: D -> -D takes n to 6 - n.
    of_d = mvl.fermions.sector_problems(counts, 3, rank=6)
    assert (of_d == ()) if stuck is None else (stuck.replace("M -> -M", "D -> -D") in of_d[0] and "of D" in of_d[0])


def test_file_without_flavours_loads_as_bosonic(tmp_path):
    path = tmp_path / "chain.h5"
    mvl.save(run_chain(1, 0, 3, -1.0, 1.0, sweeps=20, thermalization=0, seed=1, progress=False), path)
    with h5py.File(path, "a") as f:
        del f["parameters"].attrs["fermions"]
    loaded = mvl.load(path)
    assert loaded.parameters.fermions == 0 and loaded.fermion_sign is None


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"fermions": -1}, "non-negative number of flavours"),
        ({"fermions": 1, "sampler": "hmc", "eigenvalue_sweeps": 1}, "eigenvalue moves"),
        ({"fermions": 1, "eigenvalue_sweeps": 1}, "eigenvalue moves"),
        ({"fermions": 1, "collective_moves": 1}, "collective moves"),
    ],
)
def test_fermions_are_refused_where_they_are_not_sampled(options, message):
    with pytest.raises(ValueError, match=message):
        run_chain(1, 0, 3, -1.0, 1.0, sweeps=10, thermalization=10, progress=False, **options)


@pytest.mark.parametrize(("eigenvalue_sweeps", "collective_moves"), [(1, 0), (0, 1)], ids=["eigenvalue", "collective"])
@pytest.mark.parametrize(
    "make",
    [lambda: _engine.FermionMetropolis(-1.0, 1.0, 0.3, 1, 1, 1),
     lambda: _engine.FermionHybridMonteCarlo(-1.0, 1.0, 0.1, 5, 1, 1, 0.5, 1, 4, 0.3),
     lambda: _engine.Multicanonical(0.0, 10.0, [0.0, -10.0], -1.0, -1.0, 1.0, 0.3, 1, 1, fermions=1),
     lambda: _engine.PseudofermionHybridMonteCarlo(-1.0, 1.0, 0.1, 5, 1, 1, 0.5, 2, 1e-7, 1e-11)],
    ids=["metropolis", "hmc", "multicanonical", "pseudofermion"],
)  # fmt: skip
def test_engine_refuses_moves_of_exp_minus_s_alone_for_a_fermion_sampler(make, eigenvalue_sweeps, collective_moves):
    sampler = make()
    with pytest.raises(ValueError, match="not with fermions"):
        _engine.update(sampler, _mvl.DiracOperator(1, 0, 3), eigenvalue_sweeps, collective_moves)


@pytest.mark.parametrize(("eigenvalue_sweeps", "collective_moves"), [(1, 0), (0, 1)], ids=["eigenvalue", "collective"])
def test_a_fermion_sampler_of_no_flavours_takes_the_moves_of_exp_minus_s(eigenvalue_sweeps, collective_moves):
    # With k = 0 the weight is exp(-S) and the chain that of Metropolis, moves included, bit for bit.
    chains = []
    for sampler in (_engine.FermionMetropolis(-1.0, 1.0, 0.3, 2, 5, 0), _mvl.Metropolis(-1.0, 1.0, 0.3, 2, 5)):
        dirac = _mvl.DiracOperator(1, 0, 3)
        rates = [_engine.update(sampler, dirac, eigenvalue_sweeps, collective_moves) for _ in range(3)]
        chains.append((rates, _engine.get_matrices(dirac)))
    assert chains[0][0] == chains[1][0] and np.array_equal(chains[0][1], chains[1][1])


def test_scan_runs_each_point_as_the_fermionic_chain():
    points = mvl.grid([(1, 0)], [3], [-0.5, 0.5])
    settings = dict(sweeps=200, thermalization=50, measure_every=2, sampler="metropolis", fermions=1)
    s = mvl.scan(points, seed=12, executor=mvl.InProcessExecutor(), progress=False, **settings)
    assert s.settings["fermions"] == 1
    for point, seed, result in zip(points, s.seeds, s.results):
        alone = run_chain(point.p, point.q, point.dim, point.g2, point.g4, seed=seed, progress=False, **settings)
        alone.elapsed = result.elapsed
        assert result == alone and result.fermion_sign is not None
    assert "fermions" not in mvl.scan(points, seed=12, executor=mvl.InProcessExecutor(), progress=False,
                                      sweeps=20, thermalization=0).settings  # fmt: skip
