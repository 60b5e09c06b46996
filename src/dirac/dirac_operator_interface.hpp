#pragma once

#include <armadillo>
#include <utility>
#include <vector>

namespace mvl {

class IRng;

// A random Dirac operator of a fuzzy spectral triple of Clifford type (p, q)
// acting on N x N complex matrices:
//
//   D = sum_k Gamma_k (x) (M_k (x) I_N + s_k I_N (x) M_k^T),
//
// where Gamma_k (d x d) runs over the odd products of gamma matrices, made
// Hermitian, and M_k (N x N) are the random matrices. D has side d N^2.
//
// Implementations guarantee:
//  - products 0 .. n_H - 1 are H-type with s_k = +1, products n_H .. n - 1 are
//    L-type with s_k = -1; every Gamma_k is Hermitian with Gamma_k^2 = I_d;
//  - every M_k is Hermitian whatever its type (an L-type term is the commutator
//    of the anti-Hermitian i M_k tensored with the anti-Hermitian -i Gamma_k);
//  - get_clifford_traces()[((i n + j) n + k) n + l] = Tr(G_i G_j G_k G_l),
//    exactly one of 0, +-d, +-i d;
//  - the pointers handed out refer to the operator's own storage and stay valid
//    for its lifetime; edits through get_matrices() change D itself and must
//    keep every M_k Hermitian.
class IDiracOperator {
 public:
  virtual ~IDiracOperator() = default;

  // Overwrites every M_k and then every auxiliary matrix with Gaussian Hermitian
  // matrices: N(0, 1) on the diagonal, (a + i b)/sqrt(2) off it.
  virtual void randomize(IRng& rng) = 0;

  virtual std::pair<int, int> get_type() const = 0;
  virtual int get_matrix_dimension() const = 0;
  virtual int get_gamma_dimension() const = 0;
  virtual int get_num_matrices() const = 0;
  virtual int get_num_h() const = 0;
  virtual int get_num_l() const = 0;

  virtual std::vector<arma::cx_mat>* get_matrices() const = 0;
  virtual const std::vector<int>* get_signs() const = 0;
  virtual const std::vector<arma::cx_mat>* get_aux_matrices() const = 0;

  // Tr D^2 and Tr D^4 from closed formulas in the N x N matrices; D is not built.
  virtual double trace_d2() const = 0;
  virtual double trace_d4() const = 0;

  // The dense d N^2 x d N^2 matrix D, exactly Hermitian.
  virtual arma::cx_mat build_dirac_matrix() const = 0;
  // Eigenvalues of D in ascending order; std::runtime_error
  // "eig_sym(): decomposition failed" when D holds a non-finite entry.
  virtual arma::vec get_eigenvalues() const = 0;

  // Copies of the H-type M_k, and i M_k for the L-type ones, in index order.
  virtual std::vector<arma::cx_mat> get_h_matrices() const = 0;
  virtual std::vector<arma::cx_mat> get_l_matrices() const = 0;

  virtual const std::vector<arma::cx_double>* get_clifford_traces() const = 0;
};

}  // namespace mvl
