#pragma once

#include <armadillo>
#include <vector>

#include "dirac/dirac_operator_interface.hpp"

namespace mvl {

// The Dirac operator D = sum_k Gamma_k (x) (M_k (x) 1 + s_k 1 (x) M_k^T)
// applied to blocks of vectors through N x N matrix products, never forming
// its d N^2 x d N^2 matrix: a product with one vector costs 4 n d N^3 complex
// multiply-adds (n products Gamma_k) against (d N^2)^2 for the dense matrix.
//
// Layout: a vector of C^(d N^2) is the column of build_dirac_matrix()'s
// row numbering (a N + b) N + c, i.e. d consecutive blocks of N^2 entries,
// block a read as the column-major N x N matrix X_a with X_a(c, b). For
// Armadillo's column-major vec, kron(A, B) vec(X) = vec(B X A^T), so
//   (M (x) 1) vec(X) = vec(X M^T)   and   (1 (x) M^T) vec(X) = vec(M^T X),
// and block a of D v is sum_k sum_b Gamma_k(a, b) (X_b M_k^T + s_k M_k^T X_b).
//
// Guarantees:
//  - apply(V) equals build_dirac_matrix() * V up to rounding, for any number
//    of columns; apply_squared(V) equals D (D V);
//  - the matrices M_k are read from the operator at every call, so edits of
//    the operator are seen; the operator must outlive this object;
//  - std::invalid_argument when the block does not have d N^2 rows.
class MatrixFreeDirac {
 public:
  explicit MatrixFreeDirac(const IDiracOperator& dirac);

  // d N^2, the side of D.
  arma::uword dimension() const { return gamma_dimension * dim * dim; }
  arma::cx_mat apply(const arma::cx_mat& block) const;
  arma::cx_mat apply_squared(const arma::cx_mat& block) const { return apply(apply(block)); }

 private:
  struct GammaEntry {
    arma::uword row;
    arma::uword col;
    arma::cx_double value;
  };

  // D applied to `count` columns starting at column `first`, added to `out`.
  void apply_columns(const arma::cx_mat& block, arma::uword first, arma::uword count, arma::cx_mat& out) const;

  const IDiracOperator& dirac;
  arma::uword dim;
  arma::uword gamma_dimension;
  // The non-zero entries of every Gamma_k (one per row: products of gammas
  // are signed permutation matrices up to units).
  std::vector<std::vector<GammaEntry>> gamma_entries;
};

}  // namespace mvl
