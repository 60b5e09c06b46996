// Conjugate gradients on D^2 with the matrix-free D against a dense solve:
// the true residual from the dense D, and the solution against
// arma::solve(D^2, B) within the bound the condition number gives.

#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>

#include "dirac/dirac_operator.hpp"
#include "montecarlo/fermion_determinant.hpp"
#include "operator_cases.hpp"
#include "random/gsl_rng.hpp"
#include "spectral/conjugate_gradient.hpp"
#include "spectral/matrix_free_dirac.hpp"
#include "tolerances.hpp"

namespace {

using mvl::test::kPseudofermionSolveTolerance;
using mvl::test::OperatorCase;

std::vector<OperatorCase> cases_without_kernel() {
  std::vector<OperatorCase> cases;
  for (const OperatorCase& c : mvl::test::small_operator_cases({2, 4}, 4)) {
    if (mvl::structural_kernel_dimension(c.p, c.q, c.dim) == 0) cases.push_back(c);
  }
  return cases;
}

class ConjugateGradientTest : public testing::TestWithParam<OperatorCase> {};

// Three columns, one of them zero (which must stay zero), on a random D.
TEST_P(ConjugateGradientTest, SolvesDiracSquaredAsTheDenseSolve) {
  const OperatorCase c = GetParam();
  mvl::DiracOperator dirac(c.p, c.q, c.dim);
  mvl::GslRng rng(101 + 7 * c.p + 3 * c.q + c.dim);
  dirac.randomize(rng);
  const mvl::MatrixFreeDirac matrix_free(dirac);
  const arma::uword side = matrix_free.dimension();
  arma::cx_mat b(side, 3);
  for (arma::uword i = 0; i < b.n_elem; ++i) b(i) = arma::cx_double(rng.gaussian(1.0), rng.gaussian(1.0));
  b.col(1).zeros();
  arma::cx_mat x;
  const mvl::SolveReport report =
      mvl::solve_dirac_squared(matrix_free, b, kPseudofermionSolveTolerance, 10 * static_cast<int>(side), x);
  ASSERT_TRUE(report.converged);
  EXPECT_LE(report.relative_residual, kPseudofermionSolveTolerance);
  EXPECT_TRUE(arma::all(arma::vectorise(x.col(1)) == arma::cx_double(0.0, 0.0)));

  const arma::cx_mat d = dirac.build_dirac_matrix();
  const arma::cx_mat squared = d * d;
  const arma::cx_mat dense = arma::solve(squared, b);
  const arma::vec spectrum = arma::abs(arma::eig_sym(d));
  const double kappa_squared = std::pow(spectrum.max() / spectrum.min(), 2);
  for (arma::uword col : {0u, 2u}) {
    const double norm_b = arma::norm(b.col(col));
    EXPECT_LE(arma::norm(b.col(col) - squared * x.col(col)) / norm_b, 10.0 * kPseudofermionSolveTolerance);
    // |x - x*| / |x*| <= kappa(D^2) |r| / |b|.
    EXPECT_LE(arma::norm(x.col(col) - dense.col(col)) / arma::norm(dense.col(col)),
              10.0 * kappa_squared * kPseudofermionSolveTolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(TypesWithoutKernel, ConjugateGradientTest, testing::ValuesIn(cases_without_kernel()),
                         mvl::test::operator_case_name);

}  // namespace
