"""The symmetries of the action from the Clifford products: the NumPy products
give the library's operator; rotations, automorphisms and sign flips keep
Tr D^2, Tr D^4 and the spectrum (or negate it, as stated) and turn the
condensate by their H block; the rotations are all the continuous symmetries
of Tr D^4 (from the polynomial itself), the automorphisms with the flips all
the signed permutations that keep the four-fold traces; rotating the H-type
matrices alone breaks the symmetry where the rotation also moves L-type ones."""

import itertools

import numpy as np
import pytest

import _mvl
import mvl_tolerances as tol
from mvl import _engine
from mvl.symmetry import (
    clifford_automorphisms,
    clifford_products,
    rotate_matrices,
    rotation_generators,
    rotation_matrix,
    sign_flips,
)

TYPES = [(1, 0), (0, 1), (2, 0), (1, 1), (0, 2), (0, 3), (1, 2), (2, 1), (3, 0),
         (1, 3), (2, 2), (3, 1), (0, 4), (0, 5), (1, 4)]  # fmt: skip


def trace_d2(dirac):
    return _mvl.Action(1.0, 0.0).calculate_s(dirac)


def trace_d4(dirac):
    return _mvl.Action(0.0, 1.0).calculate_s(dirac)


def spectrum(dirac):
    return np.sort(dirac.get_eigenvalues().ravel())


def random_operator(p, q, dim, seed):
    dirac = _mvl.DiracOperator(p, q, dim)
    _engine.randomize(dirac, seed)
    return dirac


def dirac_from_products(products, matrices):
    """D = sum_k Gamma_k (x) (M_k (x) 1 + s_k 1 (x) M_k^T), built densely."""
    one = np.eye(matrices.shape[1])
    signs = np.where(np.arange(len(matrices)) < products.num_h, 1.0, -1.0)
    return sum(np.kron(g, np.kron(m, one) + s * np.kron(one, m.T))
               for g, m, s in zip(products.products, matrices, signs))  # fmt: skip


@pytest.mark.parametrize("pq", TYPES, ids=str)
def test_numpy_products_give_the_library_operator(pq):
    products = clifford_products(*pq)
    gamma = products.products
    n, side = gamma.shape[:2]
    assert n == 2 ** (sum(pq) - 1) and side == 2 ** (sum(pq) // 2)
    gram = np.einsum("jab,kba->jk", gamma, gamma) / side
    assert np.array_equal(gamma, gamma.conj().transpose(0, 2, 1))
    assert np.allclose(gram, np.eye(n), rtol=0.0, atol=tol.EXACT_REL)
    dirac = random_operator(*pq, 3, seed=11)
    assert _engine.condensate(dirac).size == products.num_h
    eigenvalues = np.linalg.eigvalsh(dirac_from_products(products, _engine.get_matrices(dirac)))
    scale = np.abs(eigenvalues).max()
    np.testing.assert_allclose(eigenvalues, spectrum(dirac), rtol=0.0, atol=tol.SYMMETRY_REL * scale)


def assert_symmetry(dirac, r, spectrum_sign):
    """M -> R M keeps Tr D^2 and Tr D^4, multiplies the spectrum by
    spectrum_sign and turns the condensate by the H block of R."""
    before = (trace_d2(dirac), trace_d4(dirac), spectrum(dirac), _engine.condensate(dirac))
    rotate_matrices(dirac, r)
    n_h = before[3].size
    np.testing.assert_allclose(trace_d2(dirac), before[0], rtol=tol.SYMMETRY_REL)
    np.testing.assert_allclose(trace_d4(dirac), before[1], rtol=tol.SYMMETRY_REL)
    expected = -before[2][::-1] if spectrum_sign < 0 else before[2]
    scale = np.abs(before[2]).max()
    np.testing.assert_allclose(spectrum(dirac), expected, rtol=0.0, atol=tol.SYMMETRY_REL * scale)
    np.testing.assert_allclose(_engine.condensate(dirac), r[:n_h, :n_h] @ before[3], rtol=0.0,
                               atol=tol.SYMMETRY_REL * np.abs(before[3]).max(initial=1.0))  # fmt: skip


@pytest.mark.parametrize("pq", TYPES, ids=str)
@pytest.mark.parametrize("seed", [1, 2])
def test_symmetries_keep_the_action_and_spectrum_and_turn_the_condensate(pq, seed):
    """A random element: rotations of random angles, a random automorphism,
    random gamma flips and D -> -D at random. For odd p + q each flip and
    D -> -D negate the spectrum, and so do some automorphisms."""
    rng = np.random.default_rng(seed)
    generators = rotation_generators(*pq).generators
    automorphisms = clifford_automorphisms(*pq)
    pick = rng.integers(len(automorphisms.elements))
    flips = sign_flips(*pq)
    chosen = rng.integers(0, 2, size=len(flips))
    overall = rng.choice([-1.0, 1.0])
    signs = overall * np.prod(flips[chosen == 1], axis=0)
    r = (rotation_matrix(generators, rng.uniform(-np.pi, np.pi, len(generators)))
         @ automorphisms.elements[pick] @ np.diag(signs))  # fmt: skip
    sign_changes = automorphisms.spectrum_signs[pick] * (-1.0) ** (chosen.sum() + (overall < 0))
    assert_symmetry(random_operator(*pq, 4, seed=100 + seed), r, sign_changes if sum(pq) % 2 else 1.0)


@pytest.mark.parametrize("pq", TYPES, ids=str)
def test_every_automorphism_is_a_symmetry(pq):
    automorphisms = clifford_automorphisms(*pq)
    assert np.array_equal(automorphisms.elements[0], np.eye(2 ** (sum(pq) - 1)))
    dirac = random_operator(*pq, 3, seed=31)
    for element, sign in zip(*automorphisms):
        assert_symmetry(dirac, element, sign)


def four_fold_traces(products):
    gamma = products.products
    return np.einsum("iab,jbc,kcd,lda->ijkl", gamma, gamma, gamma, gamma)


@pytest.mark.parametrize("pq", [(2, 0), (1, 1), (0, 2), (3, 0), (2, 1), (1, 2), (0, 3), (4, 0), (3, 1), (2, 2), (1, 3), (0, 4)],
                         ids=str)
def test_automorphisms_and_flips_are_every_signed_permutation_keeping_the_four_fold_traces(pq):
    """Exhaustive: every permutation of the products within each type, then
    every sign pattern of those that keep where Tr(G_i G_j G_k G_l) vanishes."""
    products = clifford_products(*pq)
    traces = four_fold_traces(products)
    n, n_h = len(products.subsets), products.num_h
    support = np.abs(traces) > 0.5
    all_signs = np.array(list(itertools.product([1.0, -1.0], repeat=n)))
    found = set()
    for h_order in itertools.permutations(range(n_h)):
        for l_order in itertools.permutations(range(n_h, n)):
            order = list(h_order + l_order)
            permuted = traces[np.ix_(order, order, order, order)]
            if not np.array_equal(np.abs(permuted) > 0.5, support):
                continue
            for s in all_signs:
                if np.allclose(np.einsum("i,j,k,l,ijkl->ijkl", s, s, s, s, permuted), traces, rtol=0.0, atol=0.5):
                    element = np.zeros((n, n))
                    element[order, np.arange(n)] = s  # R e_k = s_k e_order[k]
                    found.add(element.tobytes())
    flips = sign_flips(*pq)
    expected = {(element @ np.diag(np.prod(flips[np.array(c, dtype=bool)], axis=0))).tobytes()
                for element in clifford_automorphisms(*pq).elements
                for c in itertools.product([0, 1], repeat=len(flips))}  # fmt: skip
    assert found == expected


def quartic_slope(f):
    """f'(0) of a polynomial of degree <= 4 from f(+-1), f(+-2): exact."""
    return (8.0 * (f(1.0) - f(-1.0)) - (f(2.0) - f(-2.0))) / 12.0


def invariance_algebra(pq, dim, seed):
    """The real antisymmetric generators A, not mixing H with L, with
    d/de Tr D^4(M + e A M) = 0 at enough random M, from the library's closed
    Tr D^4 alone: the null space of the derivatives along the elementary
    generators E_jk - E_kj (j < k of one type), as orthonormal coordinates
    over those pairs. A singular value is zero when it is small against the
    slope along the dilatation by the same tenth, 0.4 Tr D^4, over all rows."""
    dirac = random_operator(*pq, dim, seed)
    n_h = _engine.condensate(dirac).size
    n = len(_engine.get_matrices(dirac))
    pairs = [(j, k) for j, k in itertools.combinations(range(n), 2) if (j < n_h) == (k < n_h)]
    rng = np.random.default_rng(seed)
    rows, dilatation = [], 0.0
    for _ in range(len(pairs) + 4):
        _engine.randomize(dirac, int(rng.integers(2**31)))
        matrices = _engine.get_matrices(dirac)
        dilatation = max(dilatation, 0.4 * trace_d4(dirac))

        def slope(j, k):
            direction = np.zeros_like(matrices)  # (E_jk - E_kj) M, a tenth of it
            direction[j], direction[k] = 0.1 * matrices[k], -0.1 * matrices[j]

            def value(e):
                _engine.set_matrices(dirac, matrices + e * direction)
                return trace_d4(dirac)

            return quartic_slope(value)

        rows.append([slope(j, k) for j, k in pairs])
    singular_values, right = np.linalg.svd(np.array(rows))[1:]
    rank = int(np.sum(singular_values > tol.SYMMETRY_NULL_REL * dilatation * np.sqrt(len(rows))))
    return right[rank:], pairs


@pytest.mark.parametrize("pq", [(2, 0), (1, 1), (0, 3), (2, 1), (3, 0), (1, 3), (2, 2), (3, 1), (0, 5)], ids=str)
def test_the_rotations_are_every_continuous_symmetry_of_tr_d4(pq):
    null, pairs = invariance_algebra(pq, 3, seed=5)
    generators = rotation_generators(*pq).generators
    assert len(null) == len(generators)
    coordinates = np.array([[a[j, k] for j, k in pairs] for a in generators]).reshape(len(generators), len(pairs))
    np.testing.assert_allclose(coordinates @ null.T @ null, coordinates, rtol=0.0, atol=tol.SYMMETRY_NULL_REL)


@pytest.mark.parametrize("pq", [(2, 1), (3, 0), (3, 1), (1, 3), (2, 2), (0, 4), (0, 5)], ids=str)
def test_rotating_the_h_type_matrices_alone_is_a_symmetry_only_where_the_rotation_fixes_the_l_type(pq):
    """Each generator's H block used alone, the L-type matrices fixed. Tr D^2
    keeps its value under any such rotation; Tr D^4 does only when the full
    generator has no L block, since its terms Tr(G_H G_H' G_L G_L') pair the
    two types."""
    generators = rotation_generators(*pq).generators
    n_h = clifford_products(*pq).num_h
    h_alone = generators.copy()
    h_alone[:, n_h:, n_h:] = 0.0
    fixes_l = ~generators[:, n_h:, n_h:].any(axis=(1, 2))
    moves_c = generators[:, :n_h, :n_h].any(axis=(1, 2))
    assert moves_c.any()
    for generator, symmetric in zip(h_alone[moves_c], fixes_l[moves_c]):
        dirac = random_operator(*pq, 4, seed=21)
        before = trace_d2(dirac), trace_d4(dirac)
        rotate_matrices(dirac, rotation_matrix(generator[None], [0.7]))
        np.testing.assert_allclose(trace_d2(dirac), before[0], rtol=tol.SYMMETRY_REL)
        change = abs(trace_d4(dirac) / before[1] - 1.0)
        assert change < tol.SYMMETRY_REL if symmetric else change > tol.BROKEN_SYMMETRY_REL


def test_rotate_matrices_refuses_what_is_no_rotation_of_the_types():
    dirac = random_operator(1, 3, 3, seed=4)
    matrices = _engine.get_matrices(dirac)
    mixing = np.eye(8)[[2, 1, 0, 3, 4, 5, 6, 7]]  # swaps an H-type with an L-type matrix
    for bad, message in [(np.eye(7), "shape"), (1.01 * np.eye(8), "orthogonal"), (mixing, "mixes")]:
        with pytest.raises(ValueError, match=message):
            rotate_matrices(dirac, bad)
    np.testing.assert_array_equal(_engine.get_matrices(dirac), matrices)
