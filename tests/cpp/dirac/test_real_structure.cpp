// The real form of odd types against the dense Dirac matrix in the same basis.
#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>

#include "clifford/clifford.hpp"
#include "dirac/clifford_products.hpp"
#include "dirac/dirac_operator.hpp"
#include "dirac/real_structure.hpp"
#include "random/gsl_rng.hpp"
#include "operator_cases.hpp"
#include "tolerances.hpp"

namespace mvl {
namespace {

// The orthonormal basis of N x N Hermitian matrices as columns of side N^2
// (row b N + c holds Y(b, c)), in the order the header states.
arma::cx_mat hermitian_basis_matrix(arma::uword n) {
  arma::cx_mat basis(n * n, n * n, arma::fill::zeros);
  const double r = 1.0 / std::sqrt(2.0);
  arma::uword j = 0;
  for (arma::uword b = 0; b < n; ++b) {
    basis(b * n + b, j++) = 1.0;
    for (arma::uword c = b + 1; c < n; ++c) {
      basis(b * n + c, j) = r;
      basis(c * n + b, j++) = r;
      basis(b * n + c, j) = arma::cx_double(0.0, r);
      basis(c * n + b, j++) = arma::cx_double(0.0, -r);
    }
  }
  return basis;
}

class RealForm : public testing::TestWithParam<test::OperatorCase> {};

// J^2 = +1: the real basis is unitary, makes D real symmetric (the real form
// equals V^H D V of the Kronecker-built matrix) and the real form has D's
// spectrum. J^2 = -1: every eigenvalue of D is doubly degenerate (Kramers). No
// J: a random operator has simple eigenvalues, so some pair is split.
TEST_P(RealForm, RealFormIsTheDiracMatrixInTheRealBasis) {
  const test::OperatorCase c = GetParam();
  DiracOperator dirac(c.p, c.q, c.dim);
  GslRng rng(7u + static_cast<unsigned>(10 * c.p + c.q));
  dirac.randomize(rng);
  const Clifford clifford(c.p, c.q);
  const CliffordProducts products = form_clifford_products(clifford.get_gamma_matrices(), c.p);
  const arma::cx_mat dense = dirac.build_dirac_matrix();
  const arma::vec reference = arma::eig_sym(dense);
  const double scale = arma::abs(reference).max();
  const RealStructure structure = find_real_structure(products.products, *dirac.get_signs());
  const arma::vec pair_gaps = arma::diff(reference).eval().rows(arma::regspace<arma::uvec>(0, 2, reference.n_elem - 2));
  if (structure.square == -1) {
    EXPECT_LE(pair_gaps.max(), test::kSpectrumTolerance * scale);
  }
  if (structure.square == 0) {
    EXPECT_GT(pair_gaps.max(), test::kSpectrumTolerance * scale);
  }
  if (structure.square != 1) return;
  const arma::cx_mat& spinor = structure.spinor_basis;
  const arma::uword d = spinor.n_rows;
  EXPECT_LE(arma::abs(spinor.t() * spinor - arma::eye<arma::cx_mat>(d, d)).max(), test::kSpectrumTolerance);
  const arma::cx_mat basis = arma::kron(spinor, hermitian_basis_matrix(static_cast<arma::uword>(c.dim)));
  const arma::mat real = real_dirac_matrix(spinor, products.products, *dirac.get_matrices(), *dirac.get_signs());
  const arma::cx_mat rotated = basis.t() * dense * basis;
  EXPECT_LE(arma::abs(rotated - arma::cx_mat(real, arma::zeros(arma::size(real)))).max(), test::kSpectrumTolerance * scale);
  EXPECT_LE(arma::abs(real - real.t()).max(), test::kSpectrumTolerance * scale);
  EXPECT_LE(arma::abs(arma::eig_sym(real) - reference).max(), test::kSpectrumTolerance * scale);
}

std::vector<test::OperatorCase> odd_cases() {
  std::vector<test::OperatorCase> cases;
  for (int mode : {3, 5}) {
    for (int p = 0; p <= mode; ++p) cases.push_back({p, mode - p, 3});
  }
  cases.push_back({0, 3, 4});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(OddTypes, RealForm, testing::ValuesIn(odd_cases()), test::operator_case_name);

}  // namespace
}  // namespace mvl
