// The padded LAPACK calls against Armadillo's own eig_sym and svd.

#include <gtest/gtest.h>

#include <armadillo>

#include "dirac/lapack_spectra.hpp"
#include "tolerances.hpp"

namespace {

using mvl::test::kSpectrumTolerance;

class LapackSpectra : public ::testing::TestWithParam<int> {};

TEST_P(LapackSpectra, AgreeWithArmadillo) {
  arma::arma_rng::set_seed(GetParam());
  const arma::cx_mat a = arma::randn<arma::cx_mat>(GetParam(), GetParam());
  const arma::cx_mat hermitian = a + a.t();
  const arma::vec eigenvalues = mvl::hermitian_eigenvalues(hermitian);
  const arma::vec singular = mvl::singular_values(a);
  const double scale = arma::abs(eigenvalues).max() + arma::abs(singular).max();
  EXPECT_LT(arma::abs(eigenvalues - arma::eig_sym(hermitian)).max(), kSpectrumTolerance * scale);
  EXPECT_LT(arma::abs(singular - arma::svd(a)).max(), kSpectrumTolerance * scale);
}

INSTANTIATE_TEST_SUITE_P(Sides, LapackSpectra, ::testing::Values(1, 2, 7, 64, 201));

TEST(LapackSpectra, EmptyMatricesHaveNoValues) {
  EXPECT_EQ(mvl::hermitian_eigenvalues(arma::cx_mat()).n_elem, 0u);
  EXPECT_EQ(mvl::singular_values(arma::cx_mat()).n_elem, 0u);
}

}  // namespace
