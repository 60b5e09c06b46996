// The spectral skewness: the closed form of type (1, 0) in traces of H
// against the moments of the explicit spectrum of D, the operator form
// against the form on a spectrum, its sign under D -> -D, and the cases
// where it vanishes.

#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <memory>
#include <utility>

#include "dirac/dirac_operator.hpp"
#include "dirac/lapack_spectra.hpp"
#include "dirac/spectral_skewness.hpp"
#include "random/gsl_rng.hpp"
#include "tolerances.hpp"

namespace {

using mvl::test::kSpectrumTolerance;

// <lambda^3> / <lambda^2>^(3/2) of the assembled D's eigenvalues.
double skewness_of_assembled(const mvl::DiracOperator& dirac) {
  const arma::vec values = mvl::hermitian_eigenvalues(dirac.build_dirac_matrix());
  const arma::vec squares = values % values;
  return (arma::accu(squares % values) / values.n_elem) / std::pow(arma::accu(squares) / values.n_elem, 1.5);
}

std::unique_ptr<mvl::DiracOperator> random_operator(int p, int q, int dim, unsigned seed, double shift) {
  auto dirac = std::make_unique<mvl::DiracOperator>(p, q, dim);
  mvl::GslRng rng(seed);
  dirac->randomize(rng);
  (*dirac->get_matrices())[0] += shift * arma::eye<arma::cx_mat>(dim, dim);
  return dirac;
}

TEST(SpectralSkewness, MatchesTheSpectrumOfD) {
  for (const auto& [p, q] : {std::pair{1, 0}, std::pair{2, 1}}) {
    for (const double shift : {0.0, 0.8}) {
      const auto dirac = random_operator(p, q, 4, 3u, shift);
      EXPECT_NEAR(mvl::spectral_skewness(*dirac), skewness_of_assembled(*dirac), kSpectrumTolerance)
          << "(" << p << ", " << q << ") shift " << shift;
    }
  }
}

// Tempering reads s3 from the operator, or from the recorded spectrum when it
// keeps one: both must give the same number, bit for bit.
TEST(SpectralSkewness, OfTheOperatorIsThatOfItsSpectrum) {
  for (const auto& [p, q] : {std::pair{0, 1}, std::pair{2, 1}, std::pair{0, 3}}) {
    const auto dirac = random_operator(p, q, 3, 6u, 0.4);
    EXPECT_EQ(mvl::spectral_skewness(*dirac), mvl::spectral_skewness(dirac->get_eigenvalues()))
        << "(" << p << ", " << q << ")";
  }
}

// {1, 2, -1}: <lambda^2> = 2, <lambda^3> = 8/3.
TEST(SpectralSkewness, OfAGivenSpectrum) {
  EXPECT_NEAR(mvl::spectral_skewness(arma::vec{1.0, 2.0, -1.0}), (8.0 / 3.0) / std::pow(2.0, 1.5),
              kSpectrumTolerance);
  EXPECT_EQ(mvl::spectral_skewness(arma::vec()), 0.0);
  EXPECT_EQ(mvl::spectral_skewness(arma::vec(4, arma::fill::zeros)), 0.0);
}

TEST(SpectralSkewness, ChangesSignWithD) {
  const auto dirac = random_operator(1, 0, 5, 4u, 0.5);
  const double before = mvl::spectral_skewness(*dirac);
  (*dirac->get_matrices())[0] *= -1.0;
  EXPECT_GT(std::abs(before), 0.1);
  EXPECT_NEAR(mvl::spectral_skewness(*dirac), -before, kSpectrumTolerance);
}

// Type (0, 1): eigenvalues h_i - h_j, a symmetric spectrum; a fresh operator
// of that type has D = 0, defined as skewness 0.
TEST(SpectralSkewness, VanishesForSymmetricSpectraAndForDZero) {
  EXPECT_NEAR(mvl::spectral_skewness(*random_operator(0, 1, 4, 5u, 0.3)), 0.0, kSpectrumTolerance);
  EXPECT_EQ(mvl::spectral_skewness(mvl::DiracOperator(0, 1, 3)), 0.0);
}

}  // namespace
