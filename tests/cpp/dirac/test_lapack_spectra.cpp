// The padded LAPACK calls against spectra known in closed form: a circulant
// matrix with first column c has the eigenvalues sum_k c_k w^(j k), w = exp(2 pi i / n),
// real when c_(n-k) = conj(c_k), and the singular values |sum_k c_k w^(j k)|.
// (Armadillo's own eig_sym and svd are no reference here: they hand the
// matrix to the same kernels without padding.)

#include <gtest/gtest.h>

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <complex>

#include "dirac/lapack_spectra.hpp"
#include "tolerances.hpp"

namespace {

using mvl::test::kSpectrumTolerance;

struct Circulant {
  arma::cx_mat matrix;
  arma::cx_vec eigenvalues;  // sum_k c_k w^(j k), j = 0 .. n - 1
};

Circulant circulant(int n, bool hermitian, int seed) {
  arma::arma_rng::set_seed(seed);
  arma::cx_vec c = arma::randn<arma::cx_vec>(n);
  if (hermitian) {
    for (int k = 0; 2 * k <= n; ++k) {
      if (k == 0 || 2 * k == n) {
        c(k) = c(k).real();
      } else {
        c(n - k) = std::conj(c(k));
      }
    }
  }
  Circulant out{arma::cx_mat(n, n), arma::cx_vec(n, arma::fill::zeros)};
  for (int col = 0; col < n; ++col) {
    for (int row = 0; row < n; ++row) out.matrix(row, col) = c((row - col + n) % n);
  }
  const double turn = 2.0 * arma::datum::pi / n;
  for (int j = 0; j < n; ++j) {
    for (int k = 0; k < n; ++k) out.eigenvalues(j) += c(k) * std::polar(1.0, turn * ((j * k) % n));
  }
  return out;
}

class LapackSpectra : public ::testing::TestWithParam<int> {};

TEST_P(LapackSpectra, MatchTheClosedForms) {
  const int n = GetParam();
  const Circulant h = circulant(n, true, n);
  const arma::vec exact_eigenvalues = arma::sort(arma::real(h.eigenvalues));
  const arma::vec eigenvalues = mvl::hermitian_eigenvalues(h.matrix);
  const Circulant a = circulant(n, false, n + 1);
  const arma::vec exact_singular = arma::sort(arma::abs(a.eigenvalues), "descend");
  const arma::vec singular = mvl::singular_values(a.matrix);
  const double scale = arma::abs(exact_eigenvalues).max() + exact_singular.max();
  EXPECT_LT(arma::abs(eigenvalues - exact_eigenvalues).max(), kSpectrumTolerance * scale);
  EXPECT_LT(arma::abs(singular - exact_singular).max(), kSpectrumTolerance * scale);
}

INSTANTIATE_TEST_SUITE_P(Sides, LapackSpectra, ::testing::Values(1, 2, 7, 64, 201));

TEST(LapackSpectra, EmptyMatricesHaveNoValues) {
  EXPECT_EQ(mvl::hermitian_eigenvalues(arma::cx_mat()).n_elem, 0u);
  EXPECT_EQ(mvl::singular_values(arma::cx_mat()).n_elem, 0u);
}

}  // namespace
