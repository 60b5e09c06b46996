/*
 * Sets up a Dirac operator and manages its random matrices. The constructor checks the sizes,
 * forms the Clifford products and their traces, then stores one sign, one matrix and one auxiliary
 * matrix per product, so index k means the same term in each list. Calls to randomize change only
 * the matrices; the tables stay fixed.
 */
#include "dirac/dirac_operator.hpp"

#include <cmath>
#include <stdexcept>

#include "common/memory_budget.hpp"
#include "dirac/clifford_products.hpp"
#include "dirac/real_structure.hpp"
#include "random/gaussian_hermitian.hpp"

namespace mvl {

namespace {

// Called from the initialiser list: dim is declared before clifford, so a bad dimension throws
// before the signature is looked at.
int checked_dimension(int dim) {
  if (dim < 1) throw std::invalid_argument("Matrix dimension 'dim' must be strictly positive.");
  return dim;
}

// Refuses, before anything is built, an operator whose tables cannot fit:
// n^4 Clifford traces, the n products of side d (kept twice while they are
// sorted into H and L lists) and 2n random matrices of side N.
void require_operator_fits(int p, int q, int gamma_dimension, int dim) {
  const int m = p + q;
  // Half of the 2^m subsets of m gamma matrices have odd size: m = 4 gives n = 8 and 4096 traces.
  // Floating point keeps n^4 from overflowing an integer.
  const long double n = m == 0 ? 0.0L : std::pow(2.0L, static_cast<long double>(m - 1));
  const long double d = gamma_dimension;
  const long double entry = sizeof(arma::cx_double);
  const long double bytes = (n * n * n * n + 2.0L * n * d * d + 2.0L * n * dim * static_cast<long double>(dim)) * entry;
  require_allocatable(bytes);
}

}  // namespace

DiracOperator::DiracOperator(int p, int q, int dim_)
    : dim(checked_dimension(dim_)), clifford(p, q), num_matrices(0), num_h(0), num_l(0),
      gamma_dimension(clifford.get_gamma_dimension()) {
  require_operator_fits(p, q, gamma_dimension, dim);

  CliffordProducts products = form_clifford_products(clifford.get_gamma_matrices(), clifford.get_p());
  num_h = products.num_h;
  num_l = products.num_l;
  num_matrices = num_h + num_l;

  // The traces are formed from products, so this must come before the next line moves the product
  // list out.
  clifford_traces = std::make_unique<std::vector<arma::cx_double>>(four_fold_clifford_traces(products, gamma_dimension));
  clifford_products = std::make_unique<std::vector<arma::cx_mat>>(std::move(products.products));

  const arma::uword side = static_cast<arma::uword>(dim);
  matrices = std::make_unique<std::vector<arma::cx_mat>>();
  aux_matrices = std::make_unique<std::vector<arma::cx_mat>>();
  signs = std::make_unique<std::vector<int>>();
  matrices->reserve(num_matrices);
  aux_matrices->reserve(num_matrices);
  signs->reserve(num_matrices);
  for (int k = 0; k < num_matrices; ++k) {
    signs->push_back(k < num_h ? 1 : -1);
    matrices->push_back(arma::eye<arma::cx_mat>(side, side));
    aux_matrices->push_back(arma::eye<arma::cx_mat>(side, side));
  }
  // get_eigenvalues tries the real form only when this basis is non-empty.
  if ((p + q) % 2 == 1 && gamma_dimension > 1) {
    real_spinor_basis_ = find_real_structure(*clifford_products, *signs).spinor_basis;
  }
}

DiracOperator::~DiracOperator() = default;

std::pair<int, int> DiracOperator::get_type() const { return {clifford.get_p(), clifford.get_q()}; }

// The whole of matrices is drawn before aux_matrices; swapping them would give different matrices
// for the same random stream.
void DiracOperator::randomize(IRng& rng) {
  for (std::vector<arma::cx_mat>* set : {matrices.get(), aux_matrices.get()}) {
    for (arma::cx_mat& m : *set) fill_gaussian_hermitian(rng, m);
  }
}

std::vector<arma::cx_mat> DiracOperator::get_h_matrices() const {
  std::vector<arma::cx_mat> result;
  for (int k = 0; k < num_matrices; ++k) {
    if (signs->at(k) == 1) result.push_back((*matrices)[k]);
  }
  return result;
}

// With M Hermitian, i M is anti-Hermitian: a diagonal entry 2 becomes 2i.
std::vector<arma::cx_mat> DiracOperator::get_l_matrices() const {
  const arma::cx_double i(0.0, 1.0);
  std::vector<arma::cx_mat> result;
  for (int k = 0; k < num_matrices; ++k) {
    if (signs->at(k) == -1) result.push_back(i * (*matrices)[k]);
  }
  return result;
}

}  // namespace mvl
