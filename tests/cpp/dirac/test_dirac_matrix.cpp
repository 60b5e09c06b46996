#include <gtest/gtest.h>

#include <armadillo>
#include <climits>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "dirac/dirac_operator.hpp"
#include "dirac_test_support.hpp"
#include "random/gsl_rng.hpp"
#include "tolerances.hpp"

namespace {

using mvl::DiracOperator;
using mvl::test::exactly_equal;
using mvl::test::exactly_self_adjoint;
using mvl::test::GammaProducts;

// D entry by entry: with rows and columns numbered (a N + b) N + c,
// D((a, b, c), (a', b', c')) = sum_k Gamma_k(a, a') (M_k(b, b') delta(c, c')
//                                                  + s_k delta(b, b') M_k(c', c)).
arma::cx_mat dirac_matrix_from_entries(const GammaProducts& gp, const std::vector<arma::cx_mat>& mats) {
  const arma::uword d = gp.products.empty() ? 1 : gp.products[0].n_rows;
  const arma::uword n_side = mats.empty() ? 0 : mats[0].n_rows;
  const arma::uword side = d * n_side * n_side;
  arma::cx_mat result(side, side, arma::fill::zeros);
  for (arma::uword a = 0; a < d; ++a)
    for (arma::uword b = 0; b < n_side; ++b)
      for (arma::uword c = 0; c < n_side; ++c)
        for (arma::uword a2 = 0; a2 < d; ++a2)
          for (arma::uword b2 = 0; b2 < n_side; ++b2)
            for (arma::uword c2 = 0; c2 < n_side; ++c2) {
              arma::cx_double sum(0.0, 0.0);
              for (std::size_t k = 0; k < mats.size(); ++k) {
                arma::cx_double x(0.0, 0.0);
                if (c == c2) x += mats[k](b, b2);
                if (b == b2) x += static_cast<double>(gp.signs[k]) * mats[k](c2, c);
                sum += gp.products[k](a, a2) * x;
              }
              result((a * n_side + b) * n_side + c, (a2 * n_side + b2) * n_side + c2) = sum;
            }
  return result;
}

using MatrixCase = std::tuple<std::pair<int, int>, int>;  // (p, q), N

class DiracMatrixEntries : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(DiracMatrixEntries, MatchTheDefiningSumAndAreExactlyHermitian) {
  const auto [signature, dim] = GetParam();
  const auto [p, q] = signature;
  DiracOperator dirac(p, q, dim);
  const GammaProducts gp = mvl::test::expected_gamma_products(p, q);
  const arma::uword side = static_cast<arma::uword>(dirac.get_gamma_dimension() * dim * dim);

  // Fresh: M_k = I, so H-type terms give 2 Gamma_k (x) I and L-type terms vanish.
  const arma::cx_mat fresh = dirac.build_dirac_matrix();
  arma::cx_mat fresh_expected(side, side, arma::fill::zeros);
  for (int k = 0; k < dirac.get_num_h(); ++k) {
    fresh_expected += arma::kron(gp.products[k], arma::eye<arma::cx_mat>(dim * dim, dim * dim)) * 2.0;
  }
  EXPECT_TRUE(exactly_equal(fresh, fresh_expected));

  mvl::GslRng rng(1000 + 10 * p + q);
  dirac.randomize(rng);
  const arma::cx_mat dm = dirac.build_dirac_matrix();
  ASSERT_EQ(dm.n_rows, side);
  ASSERT_EQ(dm.n_cols, side);
  EXPECT_TRUE(exactly_self_adjoint(dm));
  const arma::cx_mat expected = dirac_matrix_from_entries(gp, *dirac.get_matrices());
  EXPECT_TRUE(arma::approx_equal(dm, expected, "absdiff", mvl::test::kAbsoluteDiracEntryTolerance))
      << "largest difference " << arma::abs(dm - expected).max();
}

INSTANTIATE_TEST_SUITE_P(UpToFive, DiracMatrixEntries,
                         ::testing::Combine(::testing::ValuesIn(mvl::test::signatures_with_mode_between(1, 5)),
                                            ::testing::Values(1, 2, 3)));

// N = 1: each M_k is a real number m_k; the L-type terms m_k - m_k vanish and
// D = sum over H-type k of 2 m_k Gamma_k.
TEST(DiracMatrix, OneByOneMatricesLeaveOnlyHTypeTerms) {
  DiracOperator dirac(1, 3, 1);
  mvl::GslRng rng(3);
  dirac.randomize(rng);
  const GammaProducts gp = mvl::test::expected_gamma_products(1, 3);
  arma::cx_mat expected(4, 4, arma::fill::zeros);
  for (int k = 0; k < dirac.get_num_h(); ++k) {
    expected += 2.0 * (*dirac.get_matrices())[k](0, 0) * gp.products[k];
  }
  EXPECT_TRUE(arma::approx_equal(dirac.build_dirac_matrix(), expected, "absdiff",
                                 mvl::test::kAbsoluteDiracEntryTolerance));
}

// ---------------------------------------------------------------------------
// Spectra.

struct FreshSpectrum {
  int p, q;
  double low;   // the lower half of the spectrum
  double high;  // the upper half
};

std::ostream& operator<<(std::ostream& os, const FreshSpectrum& s) { return os << "(" << s.p << ", " << s.q << ")"; }

class DiracFreshSpectrum : public ::testing::TestWithParam<std::tuple<FreshSpectrum, int>> {};

TEST_P(DiracFreshSpectrum, IsKnownInClosedForm) {
  const auto [spectrum, dim] = GetParam();
  const DiracOperator dirac(spectrum.p, spectrum.q, dim);
  const arma::vec eigenvalues = dirac.get_eigenvalues();
  const arma::uword size = static_cast<arma::uword>(dirac.get_gamma_dimension() * dim * dim);
  ASSERT_EQ(eigenvalues.n_elem, size);
  for (arma::uword k = 0; k < size; ++k) {
    const double expected = k < size / 2 ? spectrum.low : spectrum.high;
    EXPECT_NEAR(eigenvalues(k), expected, mvl::test::kAbsoluteEigenvalueTolerance) << "eigenvalue " << k;
  }
}

const double kTwoRootTwo = 2.0 * std::sqrt(2.0);

INSTANTIATE_TEST_SUITE_P(Table, DiracFreshSpectrum,
                         ::testing::Combine(::testing::Values(FreshSpectrum{1, 0, 2.0, 2.0},
                                                              FreshSpectrum{0, 1, 0.0, 0.0},
                                                              FreshSpectrum{0, 2, 0.0, 0.0},
                                                              FreshSpectrum{1, 1, -2.0, 2.0},
                                                              FreshSpectrum{2, 0, -kTwoRootTwo, kTwoRootTwo}),
                                            ::testing::Values(1, 2, 3)));

class DiracSpectrum : public ::testing::TestWithParam<std::pair<int, int>> {};

// For random M_k: d N^2 eigenvalues in ascending order whose power sums are
// the traces of D and D^2 taken from the matrix itself.
TEST_P(DiracSpectrum, IsSortedAndBelongsToTheMatrix) {
  const auto [p, q] = GetParam();
  const int dim = 3;
  DiracOperator dirac(p, q, dim);
  mvl::GslRng rng(77);
  dirac.randomize(rng);
  const arma::vec eigenvalues = dirac.get_eigenvalues();
  const arma::cx_mat dm = dirac.build_dirac_matrix();
  ASSERT_EQ(eigenvalues.n_elem, dm.n_rows);
  ASSERT_EQ(eigenvalues.n_elem, static_cast<arma::uword>(dirac.get_gamma_dimension() * dim * dim));
  for (arma::uword k = 1; k < eigenvalues.n_elem; ++k) EXPECT_LE(eigenvalues(k - 1), eigenvalues(k));

  // Sum of eigenvalues = Re Tr D; sum of squares = ||D||_F^2 (absolute bound
  // scaled by the Frobenius norm, since Tr D may cancel to near zero).
  const double frobenius2 = std::pow(arma::norm(dm, "fro"), 2);
  const double scale = std::max(1.0, frobenius2);
  EXPECT_NEAR(arma::accu(eigenvalues), std::real(arma::trace(dm)), mvl::test::kRelativeTraceTolerance * scale);
  EXPECT_NEAR(arma::accu(arma::square(eigenvalues)), frobenius2, mvl::test::kRelativeTraceTolerance * scale);
}

INSTANTIATE_TEST_SUITE_P(Signatures, DiracSpectrum,
                         ::testing::Values(std::make_pair(1, 0), std::make_pair(0, 1), std::make_pair(1, 1),
                                           std::make_pair(2, 1), std::make_pair(0, 3), std::make_pair(1, 3),
                                           std::make_pair(2, 2), std::make_pair(3, 2)));

// A non-finite entry makes the eigen-solver fail; the operator keeps its
// matrices and works again once the entry is finite.
TEST(DiracMatrixEdgeCases, NonFiniteEntryFailsTheDecomposition) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    DiracOperator dirac(1, 1, 2);
    mvl::GslRng rng(8);
    dirac.randomize(rng);
    arma::cx_mat& m0 = (*dirac.get_matrices())[0];
    const arma::cx_double saved = m0(0, 0);
    const arma::vec reference = dirac.get_eigenvalues();
    m0(0, 0) = arma::cx_double(bad, 0.0);
    try {
      dirac.get_eigenvalues();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "eig_sym(): decomposition failed");
    }
    ASSERT_EQ(dirac.get_num_matrices(), 2);
    EXPECT_TRUE(std::isnan(m0(0, 0).real()) || std::isinf(m0(0, 0).real()));
    m0(0, 0) = saved;
    EXPECT_TRUE(arma::approx_equal(dirac.get_eigenvalues(), reference, "absdiff", 0.0));
  }
}

TEST(DiracMatrixEdgeCases, EmptySignatureGivesZeroMatrixOfSideNSquared) {
  const DiracOperator dirac(0, 0, 3);
  const arma::cx_mat dm = dirac.build_dirac_matrix();
  EXPECT_TRUE(exactly_equal(dm, arma::cx_mat(9, 9, arma::fill::zeros)));
  const arma::vec eigenvalues = dirac.get_eigenvalues();
  ASSERT_EQ(eigenvalues.n_elem, 9U);
  EXPECT_EQ(arma::abs(eigenvalues).max(), 0.0);
}

// An operator without products is cheap however large N is, but its Dirac
// matrix of side N^2 is not: the request is refused, not attempted.
TEST(DiracMatrixEdgeCases, OversizedMatrixIsRefused) {
  const DiracOperator dirac(0, 0, INT_MAX);
  EXPECT_THROW(dirac.build_dirac_matrix(), std::bad_alloc);
  EXPECT_THROW(dirac.get_eigenvalues(), std::bad_alloc);
}

}  // namespace
