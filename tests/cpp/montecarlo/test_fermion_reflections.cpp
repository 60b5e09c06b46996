// Checks of the eigenvalue moves of type (1, 0) with fermions: reflections
// keep the moduli of the eigenvalues while their signs change, draws keep
// the eigenvectors while eigenvalues change sign, the matrix stays exactly
// Hermitian, and other types are refused. (The weights the draws sample are
// checked against quadrature in the Python tests.) (Which types have
// sectors is checked against random spectra in the Python tests.)

#include <gtest/gtest.h>

#include <armadillo>
#include <cstdint>
#include <stdexcept>

#include "dirac/dirac_operator.hpp"
#include "dirac_test_support.hpp"
#include "montecarlo/fermion_reflections.hpp"
#include "random/gsl_rng.hpp"
#include "tolerances.hpp"

namespace {

using mvl::test::kSpectrumTolerance;

TEST(FermionReflections, KeepTheModuliOfTheEigenvaluesAndChangeTheirSigns) {
  mvl::DiracOperator dirac(1, 0, 6);
  mvl::GslRng rng(13);
  dirac.randomize(rng);
  arma::cx_mat& matrix = (*dirac.get_matrices())[0];
  const arma::vec moduli = arma::sort(arma::abs(arma::eig_sym(matrix)));
  const arma::uword negative_before = arma::accu(arma::eig_sym(matrix) < 0.0);
  std::int64_t accepted = 0;
  bool changed_sector = false;
  for (int sweep = 0; sweep < 20; ++sweep) {
    accepted += mvl::fermion_reflections(dirac, 0.3, 0.1, 2, rng);
    ASSERT_TRUE(mvl::test::exactly_self_adjoint(matrix));
    const arma::vec values = arma::eig_sym(matrix);
    EXPECT_LT(arma::abs(arma::sort(arma::abs(values)) - moduli).max(), kSpectrumTolerance * moduli.max());
    changed_sector |= arma::accu(values < 0.0) != negative_before;
  }
  EXPECT_GT(accepted, 0);
  EXPECT_TRUE(changed_sector);
}

TEST(FermionEigenvalueDraws, KeepTheEigenvectorsAndChangeSectors) {
  // k = 4 at g2 = 0, where reflections of a bulk eigenvalue are hardly ever
  // accepted: the draws still move eigenvalues across zero.
  mvl::DiracOperator dirac(1, 0, 8);
  mvl::GslRng rng(21);
  dirac.randomize(rng);
  arma::cx_mat& matrix = (*dirac.get_matrices())[0];
  std::int64_t crossed = 0;
  for (int sweep = 0; sweep < 40; ++sweep) {
    const arma::cx_mat before = matrix;
    crossed += mvl::fermion_eigenvalue_draws(dirac, 0.0, 1.0, 4, rng);
    ASSERT_TRUE(mvl::test::exactly_self_adjoint(matrix));
    // Same eigenvectors: the new matrix commutes with the old one.
    EXPECT_LT(arma::abs(matrix * before - before * matrix).max(),
              kSpectrumTolerance * arma::abs(matrix).max() * arma::abs(before).max() * 8.0);
  }
  EXPECT_GT(crossed, 0);
}

TEST(FermionEigenvalueMoves, RefuseTypesOtherThan10) {
  mvl::DiracOperator dirac(0, 1, 3);
  mvl::GslRng rng(1);
  EXPECT_THROW(mvl::fermion_reflections(dirac, 0.3, 0.1, 2, rng), std::invalid_argument);
  EXPECT_THROW(mvl::fermion_eigenvalue_draws(dirac, 0.3, 0.1, 2, rng), std::invalid_argument);
}

}  // namespace
