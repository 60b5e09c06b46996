#pragma once

#include <armadillo>
#include <vector>

namespace mvl {

// The real structure of an odd type, where it has one.
//
// The map T: X -> X^H on N x N matrices is antiunitary and, from
// (M X + s X M)^H = s (M X^H + s X^H M), satisfies T H_k = s_k H_k T for
// H_k = M_k (x) 1 + s_k 1 (x) M_k^T (in the layout of the Dirac matrix, where
// a vector is the matrix Y(b, c) at row b N + c and H_k Y = M_k Y + s_k Y M_k).
// If a unitary U with U conj(Gamma_k) U^H = s_k Gamma_k for every k exists,
// J = (U K) (x) T (K complex conjugation) commutes with D for every choice of
// the M_k, and J^2 = U conj(U) = +-1 (a scalar by Schur's lemma: U is an
// intertwiner of the irreducible gammas). For J^2 = +1, U is symmetric and
// U = V V^T with V unitary, the J-real vectors are V x (x real) on the spinor
// side and the Hermitian matrices on the matrix side, and in that basis D is
// a real symmetric matrix of the same side. For J^2 = -1 (quaternionic) the
// spectrum is Kramers-degenerate and no real form exists; nor is there one
// when no U exists.

// square: J^2 (+1 or -1), 0 when no U exists (or the spinors have more than
// kMaxRealStructureGammaDimension components, where the search costs more
// than it saves); spinor_basis: V with V V^T = U when square = +1, else empty.
struct RealStructure {
  int square = 0;
  arma::cx_mat spinor_basis;
};
constexpr arma::uword kMaxRealStructureGammaDimension = 8;
// `signs[k]` is s_k of products[k].
RealStructure find_real_structure(const std::vector<arma::cx_mat>& products, const std::vector<int>& signs);

// V^H D V for V = spinor_basis (x) (the orthonormal basis of N x N Hermitian
// matrices: E_bb, (E_bc + E_cb)/sqrt 2 and i (E_bc - E_cb)/sqrt 2 for b < c,
// in that order for b <= c): a real symmetric matrix of side d N^2 with the
// spectrum of D. spinor_basis must come from find_real_structure.
arma::mat real_dirac_matrix(const arma::cx_mat& spinor_basis, const std::vector<arma::cx_mat>& products,
                            const std::vector<arma::cx_mat>& matrices, const std::vector<int>& signs);

}  // namespace mvl
