#pragma once

#include <armadillo>
#include <stdexcept>
#include <vector>

#include "dirac/dirac_operator_interface.hpp"
#include "pricing/trace_deltas.hpp"

namespace mvl {

// The number k of flavours of a fermion weight |det' D|^k, as the samplers and
// potentials take it at construction: returned when k >= 0, otherwise
// std::invalid_argument.
inline int checked_flavours(int flavours) {
  if (flavours < 0) throw std::invalid_argument("the number of fermion flavours must be non-negative");
  return flavours;
}

// Dimension of the structural kernel of D of type (p, q) on N x N matrices:
// the eigenvalues of D that vanish at every configuration. Only the types
// whose products are all L-type have one: (0, 1), where D = [L, .] kills the
// N-dimensional commutant of L, and (0, 2), where D = [[0, [A, .]], [[A^H, .], 0]]
// with A = L_1 + i L_2 kills the commutants of A and A^H, 2 N in all. A type
// with an H-type product has none: at M_0 = diag(1, ..., N), every other M_k = 0,
// D = Gamma_0 (x) {M_0, .} is invertible, so det D is a polynomial that is not
// identically zero.
int structural_kernel_dimension(int p, int q, int dim);

// log |det' D| of one operator, det' the product of the eigenvalues of D that
// are not structurally zero (the structural_kernel_dimension smallest in
// modulus are dropped): -infinity when another one vanishes as well (relative
// to the largest, below kSupportTolerance) or when D is zero.
double log_abs_reduced_determinant(const IDiracOperator& dirac);

// Ratios |det' D'| / |det' D| of the fermion weight for single-entry proposals,
// and the bookkeeping of accepted ones.
//
// A proposal adds delta = dz E_ij + conj(dz) E_ji (2 Re dz E_ii on the
// diagonal, as apply_proposal writes it) to M_m. Then
//   Delta D = Gamma_m (x) (delta (x) 1 + s_m 1 (x) delta^T)
// is supported on the rows and columns R of the spinor-matrix indices (a, r, c)
// with r or c in {i, j}: |R| = d (4 N - 4) for i != j, d (2 N - 1) for i = j,
// and its rank is at most 4 d N. Without a structural kernel the object keeps
// G = D^{-1}; by the matrix determinant lemma
//   det(D + Delta D) / det D = det(1_R + G_RR Delta_RR),
// a determinant of side |R|, and on acceptance Woodbury's identity
//   G' = G - G_{:R} Delta_RR (1_R + G_RR Delta_RR)^{-1} G_{R:}
// updates G in O((d N^2)^2 |R|). refresh() recomputes G = D^{-1} from D, which
// bounds the rounding that such updates accumulate.
//
// With a structural kernel D has no inverse, and the kernel turns with the
// matrices, so no fixed deflation of D has low-rank updates. There the ratio
// is computed from the spectrum of D' (the proposal written into the matrices
// and taken out again, bit for bit), dropping the kernel: O(N^3) for (0, 1),
// whose spectrum is lambda_i - lambda_j, and O(N^6) for (0, 2).
//
// in_support() is false when D itself is singular beyond its structural
// kernel (rcond below kSupportTolerance; M_k = 0, or the identity start of
// (0, 1) and (0, 2), where D = 0): the fermion weight is zero there, ratios are undefined, and
// the caller must not ask for them until a refresh() finds D regular.
//
// Guarantees: log_ratio() leaves the operator as it was (the spectral path
// restores the entries exactly); accept() takes over the proposal of the last
// log_ratio(), to be called once it is written into the operator; ratio_sign() is the sign of
// det' D' / det' D of the last log_ratio().
class FermionDeterminant {
 public:
  static constexpr double kSupportTolerance = 1e-12;

  explicit FermionDeterminant(const IDiracOperator& dirac);

  void refresh(const IDiracOperator& dirac);
  bool in_support() const { return support; }
  // log |det' D'| - log |det' D| for D' = D changed by `proposal`; -infinity
  // when D' is singular.
  double log_ratio(IDiracOperator& dirac, const Proposal& proposal);
  double ratio_sign() const { return last_sign; }
  // After the proposal of the last log_ratio() was accepted and written.
  void accept();
  // G = D^{-1} as kept (empty on the spectral path).
  const arma::cx_mat& inverse() const { return inverse_; }

 private:
  void prepare_change(const IDiracOperator& dirac, const Proposal& proposal);

  int side_n;
  int kernel;
  std::vector<arma::cx_mat> products;
  bool support = false;
  // The spectral path: log |det' D| of the current operator and of the last proposal.
  double log_current = 0.0;
  double log_proposed = 0.0;
  double sign_current = 1.0;
  double sign_proposed = 1.0;
  double last_sign = 1.0;
  // The inverse path.
  arma::cx_mat inverse_;
  arma::uvec rows;          // R of the last proposal
  arma::cx_mat change;      // Delta_RR
  arma::cx_mat small;       // 1_R + G_RR Delta_RR
};

}  // namespace mvl
