// The planar-layout kernels of the sampler against plain complex arithmetic on
// the same matrices, and the vector path against the portable one bit for bit.
#include <gtest/gtest.h>

#include <armadillo>
#include <cstring>
#include <vector>

#include "pricing/planar_kernels.hpp"
#include "tolerances.hpp"

namespace mvl {
namespace {

using planar::ProductTerms;

// Matrices of one side stored one after the other in planar layout.
struct PlanarMatrices {
  std::size_t side, padded, stride;
  planar::Store store;

  explicit PlanarMatrices(const std::vector<arma::cx_mat>& matrices)
      : side(matrices.front().n_rows), padded(planar::padded_side(side)), stride(2 * padded * side),
        store(matrices.size() * stride, 0.0) {
    for (std::size_t x = 0; x < matrices.size(); ++x) {
      for (std::size_t s = 0; s < side; ++s) {
        for (std::size_t r = 0; r < side; ++r) {
          store[x * stride + 2 * padded * s + r] = matrices[x](r, s).real();
          store[x * stride + 2 * padded * s + padded + r] = matrices[x](r, s).imag();
        }
      }
    }
  }
};

arma::cx_mat random_matrix(std::size_t side) { return arma::randn<arma::cx_mat>(side, side); }

arma::cx_mat random_hermitian(std::size_t side) {
  const arma::cx_mat a = random_matrix(side);
  return a + a.t();
}

// Sides covering one to nine blocks of four rows, full and partly padded:
// every unrolled size and the general loop.
class WeightedRealSum : public testing::TestWithParam<int> {};

TEST_P(WeightedRealSum, MatchesComplexArithmeticAndIsIdenticalOnEveryPath) {
  const std::size_t side = static_cast<std::size_t>(GetParam());
  arma::arma_rng::set_seed(side);
  // Hermitian C_0, C_1, C_2 and general P_0, P_1, P_2 at indices 0-2 and 3-5.
  std::vector<arma::cx_mat> matrices;
  for (int k = 0; k < 3; ++k) matrices.push_back(random_hermitian(side));
  for (int k = 0; k < 3; ++k) matrices.push_back(random_matrix(side));
  const PlanarMatrices planar(matrices);
  struct Term {
    int c, p;
    arma::cx_double w;
  };
  const std::vector<Term> terms = {
      {0, 3, {2.0, 0.0}}, {1, 4, {0.0, -4.0}}, {2, 5, {8.0, 0.0}}, {0, 5, {0.0, 2.0}}, {1, 3, {-16.0, 6.0}}};
  const std::size_t column = 2 * planar.padded;
  ProductTerms product_terms;
  for (const Term& term : terms) product_terms.add(term.c * column, term.p * planar.stride, term.w);

  const arma::cx_double a(0.3, -1.7);
  for (auto [r, s] : {std::pair<std::size_t, std::size_t>{0, side - 1}, {side - 1, 0}, {side / 2, side / 2}}) {
    // u_c = conj(a) C_c(:, r), so that u_c^H P(:, s) = a (C_c P)(r, s).
    planar::Store columns(3 * column, 0.0);
    planar::scale_columns(columns.data(), planar.store.data() + r * column, planar.stride, 3, std::conj(a),
                          planar.padded);
    double expected = 0.0, scale = 0.0;
    for (const Term& term : terms) {
      expected += std::real(term.w * a * arma::cx_mat(matrices[term.c] * matrices[term.p])(r, s));
      scale += std::abs(term.w * a) * arma::norm(matrices[term.c].col(r)) * arma::norm(matrices[term.p].col(s));
    }
    const double fast =
        planar::weighted_real_sum(columns.data(), planar.store.data(), product_terms, planar.padded, column, s);
    EXPECT_NEAR(fast, expected, test::kRelativeTraceTolerance * scale);

    const double portable =
        planar::weighted_real_sum_portable(columns.data(), planar.store.data(), product_terms, planar.padded, column, s);
    EXPECT_EQ(std::memcmp(&fast, &portable, sizeof fast), 0) << fast << " against " << portable;
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, WeightedRealSum, testing::Values(1, 4, 5, 10, 12, 23, 32, 33, 36));

TEST(AddScaledColumn, AddsAComplexMultipleOfAColumnAndKeepsThePadding) {
  arma::arma_rng::set_seed(3);
  const std::size_t side = 6;
  const std::vector<arma::cx_mat> matrices = {random_matrix(side), random_matrix(side)};
  PlanarMatrices planar(matrices);
  const arma::cx_double a(0.75, -1.5);
  double* y = planar.store.data() + 2 * planar.padded * 4;  // column 4 of the first matrix
  const double* x = planar.store.data() + planar.stride + 2 * planar.padded;  // column 1 of the second
  planar::add_scaled_column(y, x, a, planar.padded);

  const arma::cx_vec expected = matrices[0].col(4) + a * matrices[1].col(1);
  for (std::size_t k = 0; k < side; ++k) {
    const double scale = std::abs(matrices[0](k, 4)) + std::abs(a) * std::abs(matrices[1](k, 1));
    EXPECT_NEAR(y[k], expected(k).real(), test::kRelativeTraceTolerance * scale);
    EXPECT_NEAR(y[planar.padded + k], expected(k).imag(), test::kRelativeTraceTolerance * scale);
  }
  for (std::size_t k = side; k < planar.padded; ++k) {
    EXPECT_EQ(y[k], 0.0);
    EXPECT_EQ(y[planar.padded + k], 0.0);
  }
}

}  // namespace
}  // namespace mvl
