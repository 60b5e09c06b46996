"""The rotations of the random matrices that leave the spectral action invariant.

For a type (p, q) the Dirac operator is D = sum_k Gamma_k (x) X_k with
X_k = M_k (x) 1 + s_k 1 (x) M_k^T. A unitary U on the spinor space with
U Gamma_k U^dagger = sum_j R_jk Gamma_j, R real orthogonal and mapping
H-type products to H-type and L-type to L-type (s_j = s_k wherever
R_jk != 0), gives

    (U (x) 1) D (U^dagger (x) 1) = sum_j Gamma_j (x) X_j(M'),   M'_j = sum_k R_jk M_k,

so M -> R M keeps the whole spectrum of D, Tr D^2 and Tr D^4. The
condensate c_k = Tr M_k / N of the H-type matrices then rotates by the H
block of R.

The rotations come from the even products of gammas (for odd p + q an odd
product acts as the even product of the other gammas, since the product of
all is central). For an even subset E of the gammas let omega_E be the
product gamma_E, times i where needed to make it anti-Hermitian, so
omega_E^2 = -1. It commutes with the product Gamma_S of an odd subset S when
E and S share an even number of gammas and anticommutes with it otherwise,
and then omega_E Gamma_S = +-Gamma_(S xor E). So U = exp(theta omega_E / 2)
turns every anticommuting pair (Gamma_S, Gamma_(S xor E)) by the angle theta
and leaves the rest alone. It is a symmetry exactly when S and S xor E have the
same type for every such pair. Different subsets E turn different pairs, so
the generators of the allowed E are independent, and a combination of even
products that keeps the types is a combination of allowed single ones:
:func:`mvl.rotation_generators` returns a basis of the Lie algebra of these
symmetries. For p + q <= 6 it is the whole Lie algebra of the rotations of
the matrices, not mixing the types, that keep Tr D^4 (docs/physics.md).

Discrete symmetries come with them. gamma_a -> -gamma_a for one gamma
(:func:`mvl.sign_flips`) multiplies Gamma_S by -1 when a is in S, and
M -> -M for all matrices gives D -> -D. Both keep Tr D^2 and Tr D^4. For
even p + q they keep the spectrum of D too: they are the conjugations by
chirality times gamma_a and by the chirality. For odd p + q a single flip,
like D -> -D, maps the spectrum to its negative. More generally any choice
of new gammas among the products that keeps the types permutes the products
(:func:`mvl.clifford_automorphisms`), and some of these exchange blocks of
the condensate that the rotations keep apart.

The products are built here from their own gamma matrices (Pauli strings),
independently of the library's, and are sorted by the library's rule:
first the Hermitian gammas, then the others times i, then the products of
3, 5, ... gammas in the order of their subsets' bit masks, H-type before
L-type. The Clifford relations alone fix every R, so the result does not
depend on the representation.
"""

from __future__ import annotations

from functools import reduce
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

import _mvl

from . import _engine

__all__ = ["Automorphisms", "CliffordProducts", "Rotations", "clifford_automorphisms", "clifford_products",
           "rotate_matrices", "rotation_generators", "rotation_matrix", "sign_flips"]

_PAULI_X = np.array([[0, 1], [1, 0]], dtype=complex)
_PAULI_Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
_PAULI_Z = np.array([[1, 0], [0, -1]], dtype=complex)
_ONE = np.eye(2, dtype=complex)


class CliffordProducts(NamedTuple):
    """The Hermitian products Gamma_k of a type, in the library's order.

    Parameters
    ----------
    products : numpy.ndarray
        The products, shape (n, d, d): each Hermitian with Gamma_k^2 = 1.
    num_h : int
        How many come first as H-type (s_k = +1); the rest are L-type.
    subsets : tuple of int
        The gammas in each product as a bit mask (bit a for gamma_(a+1)).
    """

    #: The products, shape (n, d, d): each Hermitian with Gamma_k^2 = 1.
    products: npt.NDArray[np.complex128]
    #: How many come first as H-type (s_k = +1); the rest are L-type.
    num_h: int
    #: The gammas in each product as a bit mask (bit a for gamma_(a+1)).
    subsets: tuple[int, ...]


class Automorphisms(NamedTuple):
    """The discrete symmetries of a type that permute its products.

    Parameters
    ----------
    elements : numpy.ndarray
        Signed permutation matrices R, shape (count, n, n), the identity first.
    spectrum_signs : numpy.ndarray
        +1 where M -> R M keeps the spectrum of D, -1 where it negates it
        (possible for odd p + q only).
    """

    #: Signed permutation matrices R, shape (count, n, n), the identity first.
    elements: npt.NDArray[np.float64]
    #: +1 where M -> R M keeps the spectrum of D, -1 where it negates it.
    spectrum_signs: npt.NDArray[np.float64]


class Rotations(NamedTuple):
    """The generators of the continuous symmetries of a type.

    Parameters
    ----------
    generators : numpy.ndarray
        Real antisymmetric generators A, shape (count, n, n), with A^3 = -A:
        exp(theta A) turns its pairs of products by theta.
    subsets : tuple of int
        The even subset E of gammas behind each generator, as a bit mask.
    """

    #: Real antisymmetric generators A, shape (count, n, n), with A^3 = -A.
    generators: npt.NDArray[np.float64]
    #: The even subset E of gammas behind each generator, as a bit mask.
    subsets: tuple[int, ...]


def _kron(factors: list[npt.NDArray[np.complex128]]) -> npt.NDArray[np.complex128]:
    return reduce(np.kron, factors, np.eye(1, dtype=complex))


def _gammas(p: int, q: int) -> list[npt.NDArray[np.complex128]]:
    """Pauli strings Z..Z X 1..1 and Z..Z Y 1..1 (and Z..Z for an odd count): they
    anticommute and square to 1; the last q are multiplied by i to square to -1."""
    m = p + q
    half = m // 2
    euclidean = []
    for j in range(half):
        for pauli in (_PAULI_X, _PAULI_Y):
            euclidean.append(_kron([_PAULI_Z] * j + [pauli] + [_ONE] * (half - j - 1)))
    if m % 2:
        euclidean.append(_kron([_PAULI_Z] * half))
    return [g if a < p else 1j * g for a, g in enumerate(euclidean)]


def _product(gammas: list[npt.NDArray[np.complex128]], mask: int) -> npt.NDArray[np.complex128]:
    """gamma_S for the subset S = mask, its gammas in increasing order."""
    side = gammas[0].shape[0] if gammas else 1
    return reduce(np.matmul, [g for a, g in enumerate(gammas) if mask >> a & 1], np.eye(side, dtype=complex))


def _check_type(p: int, q: int) -> None:
    if p < 0 or q < 0 or p + q < 1:
        raise ValueError(f"a type (p, q) has p, q >= 0 and p + q >= 1, got ({p}, {q})")


def clifford_products(p: int, q: int) -> CliffordProducts:
    """The products Gamma_k of type (p, q), built in NumPy in the library's order.

    Parameters
    ----------
    p, q : int
        The signature: p gammas square to +1, q to -1; p + q >= 1.

    Returns
    -------
    CliffordProducts
        The n = 2^(p+q-1) Hermitian products, how many are H-type, and the
        subset of gammas in each.

    Raises
    ------
    ValueError
        For a negative p or q, or p + q = 0.

    Notes
    -----
    The gammas are Pauli strings, not the library's matrices, so the
    products agree with the library's up to a unitary change of basis: D
    built from them has the library's spectrum for every type (the tests
    compare them for p + q <= 5). For odd p + q the other inequivalent
    representation, every gamma negated, would give the negative spectrum.

    Examples
    --------
    >>> products = clifford_products(1, 3)
    >>> products.products.shape, products.num_h
    ((8, 4, 4), 2)
    """
    _check_type(p, q)
    m = p + q
    gammas = _gammas(p, q)
    hermitian: list[tuple[int, npt.NDArray[np.complex128]]] = []
    other: list[tuple[int, npt.NDArray[np.complex128]]] = []
    for a in range(m):
        (hermitian if a < p else other).append((1 << a, gammas[a] if a < p else 1j * gammas[a]))
    for mask in range(1 << m):
        size = bin(mask).count("1")
        if size % 2 == 0 or size == 1:
            continue
        product = _product(gammas, mask)
        if np.array_equal(product, product.conj().T):
            hermitian.append((mask, product))
        else:
            other.append((mask, 1j * product))
    ordered = hermitian + other
    return CliffordProducts(np.array([g for _, g in ordered]), len(hermitian), tuple(mask for mask, _ in ordered))


def rotation_generators(p: int, q: int) -> Rotations:
    """The generators of the rotations M -> R M that keep the spectrum of D.

    Parameters
    ----------
    p, q : int
        The type; p + q >= 1.

    Returns
    -------
    Rotations
        One generator A for every even subset E of the gammas whose
        conjugation exp(theta omega_E / 2) keeps every product's type, and
        that subset. A_jk = Tr(Gamma_j [omega_E / 2, Gamma_k]) / d has
        entries 0 and +-1, and exp(theta A) is the rotation R of the
        matrices for that conjugation (:func:`rotation_matrix`). No generator is
        zero: omega_E anticommutes with every gamma in E. The H block A[:n_H, :n_H] is the generator's action on the
        condensate.

    Raises
    ------
    ValueError
        For a negative p or q, or p + q = 0.

    See Also
    --------
    rotation_matrix : The group element of given angles.
    sign_flips : The discrete symmetries.

    Notes
    -----
    These span every real antisymmetric generator, not mixing H with L,
    under which Tr D^4 is invariant: checked against the polynomial itself
    for every type with p + q <= 6 (docs/physics.md, "Symmetries of the
    action").

    Examples
    --------
    Type (1, 3) has the spin rotations of gamma_2, gamma_3, gamma_4 and the
    chirality (the subset 0b1111, all four gammas), which turns the two
    H-type matrices into each other, and three pairs of L-type matrices
    with them:

    >>> rotations = rotation_generators(1, 3)
    >>> [bin(e) for e in rotations.subsets]
    ['0b110', '0b1010', '0b1100', '0b1111']
    >>> rotations.generators[3][:2, :2]
    array([[ 0.,  1.],
           [-1.,  0.]])
    """
    products = clifford_products(p, q)
    gammas = _gammas(p, q)
    gamma, n_h = products.products, products.num_h
    n, side = gamma.shape[0], gamma.shape[1]
    is_h = np.arange(n) < n_h
    generators, subsets = [], []
    for mask in range(1, 1 << (p + q)):
        if bin(mask).count("1") % 2:
            continue
        omega = _product(gammas, mask)
        if not np.allclose(omega @ omega, -np.eye(side)):
            omega = 1j * omega
        half_commutator = (np.einsum("ab,kbc->kac", omega, gamma) - np.einsum("kab,bc->kac", gamma, omega)) / 2
        generator = np.einsum("jba,kab->jk", gamma, half_commutator).real / side
        generator = np.rint(generator)  # exactly 0 or +-1: omega_E Gamma_S = +-Gamma_(S xor E)
        if generator[np.ix_(is_h, ~is_h)].any() or generator[np.ix_(~is_h, is_h)].any():
            continue
        generators.append(generator)
        subsets.append(mask)
    return Rotations(np.array(generators).reshape(len(generators), n, n), tuple(subsets))


def rotation_matrix(generators: npt.ArrayLike, angles: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """The orthogonal matrix exp(theta_1 A_1) exp(theta_2 A_2) ... of generators A_i.

    Parameters
    ----------
    generators : array_like, shape (count, n, n)
        Generators with A^3 = -A, as :func:`rotation_generators` returns.
    angles : array_like, shape (count,)
        One angle per generator.

    Returns
    -------
    numpy.ndarray, shape (n, n)
        The product in the order given, each factor
        exp(theta A) = 1 + sin(theta) A + (1 - cos(theta)) A^2, exact for A^3 = -A.

    Raises
    ------
    ValueError
        If the angles do not match the generators in number.
    """
    a = np.asarray(generators, dtype=float)
    theta = np.asarray(angles, dtype=float).reshape(-1)
    if a.ndim != 3 or a.shape[0] != theta.size:
        raise ValueError(f"{theta.size} angles for generators of shape {a.shape}")
    result = np.eye(a.shape[1])
    for generator, angle in zip(a, theta):
        result = result @ (np.eye(a.shape[1]) + np.sin(angle) * generator
                           + (1.0 - np.cos(angle)) * (generator @ generator))
    return result


def _anticommute(mask: int, other: int) -> bool:
    """Whether gamma_S and gamma_T anticommute for odd subsets S, T: the sign
    (-1)^(|S| |T| - |S n T|) is -1 when |S n T| is even."""
    return bin(mask & other).count("1") % 2 == 0


def clifford_automorphisms(p: int, q: int) -> Automorphisms:
    """The symmetries that send every gamma to a product of gammas.

    Parameters
    ----------
    p, q : int
        The type; p + q >= 1.

    Returns
    -------
    Automorphisms
        One signed permutation of the products for every choice of new
        gammas gamma'_1 .. gamma'_(p+q) among the products (Hermitian for the
        first p, times i for the others) that anticommute pairwise and
        under which every product gamma'_S keeps its type. The signs are
        those of the choice with no minus sign; :func:`sign_flips` gives the
        others. Such a map is an automorphism of the Clifford algebra, so it
        keeps every Tr(Gamma_i Gamma_j Gamma_k Gamma_l), Tr D^2 and Tr D^4.
        For even p + q it is a conjugation and keeps the spectrum; for odd
        p + q it keeps the spectrum when it keeps the product of all gammas
        and negates it otherwise.

    Raises
    ------
    ValueError
        For a negative p or q, or p + q = 0.

    Notes
    -----
    With the flips these are every signed permutation of the products that
    keeps all four-fold traces, for every type with p + q <= 4 (an
    exhaustive search in the tests). Several of them exchange what the
    rotations keep apart: in type (2, 2) the rotations turn the planes of
    (Gamma_1, Gamma_2) and of (Gamma_123, Gamma_124) separately, and an
    automorphism exchanges the two planes.

    Examples
    --------
    >>> automorphisms = clifford_automorphisms(2, 2)
    >>> len(automorphisms.elements), bool((automorphisms.spectrum_signs == 1.0).all())
    (8, True)
    """
    products = clifford_products(p, q)
    gammas = _gammas(p, q)
    m, n, side = p + q, len(products.subsets), products.products.shape[1]
    index = {mask: k for k, mask in enumerate(products.subsets)}
    found: list[list[int]] = []

    def extend(images: list[int]) -> None:
        if len(images) == m:
            found.append(images)
            return
        for mask in products.subsets:
            if all(_anticommute(mask, other) for other in images):
                extend(images + [mask])

    extend([])
    found.sort(key=lambda images: images != [1 << a for a in range(m)])  # the identity first
    elements, signs = [], []
    for images in found:
        image_of = [reduce(int.__xor__, [images[a] for a in range(m) if mask >> a & 1], 0)
                    for mask in products.subsets]
        if any((index[image] < products.num_h) != (k < products.num_h) for k, image in enumerate(image_of)):
            continue
        new_gammas = []
        for a, mask in enumerate(images):
            raw = _product(gammas, mask)
            wanted = 1.0 if a < p else -1.0
            new_gammas.append(raw if np.allclose(raw @ raw, wanted * np.eye(side)) else 1j * raw)
        element = np.zeros((n, n))
        for k, mask in enumerate(products.subsets):
            phase = products.products[k][0] @ np.linalg.inv(_product(gammas, mask))[:, 0]  # Gamma_k = phase gamma_S
            image = phase * _product(new_gammas, mask)
            target = index[image_of[k]]
            element[target, k] = np.rint(np.trace(products.products[target] @ image).real / side)  # +-1
        top, new_top = _product(gammas, (1 << m) - 1), _product(new_gammas, (1 << m) - 1)
        elements.append(element)
        signs.append(1.0 if m % 2 == 0 else float(np.rint((new_top[0, 0] / top[0, 0]).real)))
    return Automorphisms(np.array(elements), np.array(signs))


def sign_flips(p: int, q: int) -> npt.NDArray[np.float64]:
    """The sign each product takes when one gamma changes sign.

    Parameters
    ----------
    p, q : int
        The type; p + q >= 1.

    Returns
    -------
    numpy.ndarray, shape (p + q, n)
        Row a: -1 for the products that contain gamma_(a+1), +1 for the
        others. M -> diag(row) M keeps Tr D^2 and Tr D^4 (each non-zero
        Tr(Gamma_i Gamma_j Gamma_k Gamma_l) holds every gamma an even number
        of times); it keeps the spectrum for even p + q and negates it for
        odd p + q.

    Raises
    ------
    ValueError
        For a negative p or q, or p + q = 0.
    """
    subsets = clifford_products(p, q).subsets
    return np.array([[-1.0 if mask >> a & 1 else 1.0 for mask in subsets] for a in range(p + q)])


def rotate_matrices(dirac: _mvl.DiracOperator, rotation: npt.ArrayLike) -> None:
    """Replaces the operator's matrices M_j by sum_k R_jk M_k.

    Parameters
    ----------
    dirac : _mvl.DiracOperator
        The operator, changed in place.
    rotation : array_like, shape (n, n)
        A real orthogonal R that does not mix H-type with L-type matrices.
        The condensate becomes R[:n_H, :n_H] c.

    Raises
    ------
    ValueError
        If R has the wrong shape, is not orthogonal (to 1e-12 in each entry
        of R^T R - 1), or mixes the two types.

    Examples
    --------
    >>> import _mvl
    >>> dirac = _mvl.DiracOperator(2, 0, 4)
    >>> _engine.randomize(dirac, 1)
    >>> before = _engine.condensate(dirac)
    >>> r = rotation_matrix(rotation_generators(2, 0).generators, [0.3])
    >>> rotate_matrices(dirac, r)
    >>> bool(np.allclose(_engine.condensate(dirac), r @ before))
    True
    """
    matrices = _engine.get_matrices(dirac)
    n = matrices.shape[0]
    n_h = _engine.condensate(dirac).size
    r = np.asarray(rotation, dtype=float)
    if r.shape != (n, n):
        raise ValueError(f"the rotation must have shape ({n}, {n}) for this operator, got {r.shape}")
    if not np.allclose(r.T @ r, np.eye(n), rtol=0.0, atol=1e-12):
        raise ValueError("the rotation is not orthogonal")
    if r[:n_h, n_h:].any() or r[n_h:, :n_h].any():
        raise ValueError("the rotation mixes H-type with L-type matrices")
    rotated = np.einsum("jk,kab->jab", r, matrices)
    _engine.set_matrices(dirac, (rotated + rotated.conj().transpose(0, 2, 1)) / 2)  # exactly Hermitian
