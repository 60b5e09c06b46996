#include "common/memory_budget.hpp"
#include "dirac/dirac_operator.hpp"

namespace mvl {

arma::cx_mat DiracOperator::build_dirac_matrix() const {
  const arma::uword n_side = static_cast<arma::uword>(dim);
  const arma::uword side = n_side * static_cast<arma::uword>(gamma_dimension) * n_side;
  require_allocatable(static_cast<long double>(side) * side * sizeof(arma::cx_double));

  arma::cx_mat d_matrix(side, side, arma::fill::zeros);
  const arma::cx_mat identity = arma::eye<arma::cx_mat>(n_side, n_side);
  for (int k = 0; k < num_matrices; ++k) {
    const arma::cx_mat& m = (*matrices)[k];
    const arma::cx_mat right = arma::kron(identity, m.st());
    const arma::cx_mat left = arma::kron(m, identity);
    const arma::cx_mat term = left + static_cast<double>((*signs)[k]) * right;
    d_matrix += arma::kron((*clifford_products)[k], term);
  }
  return d_matrix;
}

arma::vec DiracOperator::get_eigenvalues() const {
  // D and the working copy of the eigen-solver are alive at the same time.
  const long double side = static_cast<long double>(dim) * gamma_dimension * dim;
  require_allocatable(2.0L * side * side * sizeof(arma::cx_double));
  const arma::cx_mat d_matrix = build_dirac_matrix();
  return arma::eig_sym(d_matrix);
}

}  // namespace mvl
