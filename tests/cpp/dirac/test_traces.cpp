#include <gtest/gtest.h>

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <cstdint>
#include <cstdlib>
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
using mvl::test::kRelativeTraceTolerance;

struct MatrixTraces {
  double d2;
  double d4;
};

// Re Tr D^2 and Re Tr D^4 of the assembled Dirac matrix.
MatrixTraces traces_of_dirac_matrix(const DiracOperator& dirac) {
  const arma::cx_mat dm = dirac.build_dirac_matrix();
  const arma::cx_mat d2 = dm * dm;
  return {std::real(arma::trace(d2)), std::real(arma::trace(arma::cx_mat(d2 * d2)))};
}

// |actual - expected| <= tolerance * max(|expected|, floor): a relative bound.
// The floor is for values that cancel to zero (D = 0 with non-zero M_k), where
// the error is relative to the size of the terms that cancel.
::testing::AssertionResult relatively_close(double actual, double expected, double tolerance, double floor = 0.0) {
  const double diff = std::abs(actual - expected);
  const double scale = std::max(std::abs(expected), floor);
  if (diff <= tolerance * scale) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual << " vs " << expected << ": relative difference " << diff / scale
                                       << " exceeds " << tolerance;
}

// Sizes of the single-matrix terms of Tr D^2 and Tr D^4 taken with absolute
// values: 2d sum_k (N tr M_k^2 + (tr M_k)^2) and
// 2d sum_k (N tr M_k^4 + 4 |tr M_k tr M_k^3| + 3 (tr M_k^2)^2).
MatrixTraces term_sizes(const DiracOperator& dirac) {
  const double n_side = dirac.get_matrix_dimension();
  const double two_d = 2.0 * dirac.get_gamma_dimension();
  MatrixTraces sizes{0.0, 0.0};
  for (const arma::cx_mat& m : *dirac.get_matrices()) {
    const arma::cx_mat m2 = m * m;
    const double t1 = std::real(arma::trace(m)), t2 = std::real(arma::trace(m2));
    const double t3 = std::real(arma::trace(arma::cx_mat(m2 * m))), t4 = std::real(arma::trace(arma::cx_mat(m2 * m2)));
    sizes.d2 += two_d * (n_side * t2 + t1 * t1);
    sizes.d4 += two_d * (n_side * t4 + 4.0 * std::abs(t1 * t3) + 3.0 * t2 * t2);
  }
  return sizes;
}

std::vector<arma::cx_mat> copy_matrices(const DiracOperator& dirac) { return *dirac.get_matrices(); }

using TraceCase = std::tuple<std::pair<int, int>, int>;  // (p, q), N

class TracesAgainstMatrix : public ::testing::TestWithParam<TraceCase> {};

// The closed formulas against the traces of the explicit matrix, for a fresh
// operator and for Gaussian Hermitian matrices from a seeded source.
TEST_P(TracesAgainstMatrix, ClosedFormulasMatchExplicitTraces) {
  const auto [signature, dim] = GetParam();
  const auto [p, q] = signature;
  DiracOperator dirac(p, q, dim);
  const double d = dirac.get_gamma_dimension();

  // Fresh: only the H-type terms 2 Gamma_k (x) I survive.
  EXPECT_EQ(dirac.trace_d2(), 4.0 * d * dim * dim * dirac.get_num_h());
  const MatrixTraces fresh = traces_of_dirac_matrix(dirac);
  if (dirac.get_num_h() == 0) {
    EXPECT_EQ(dirac.trace_d4(), 0.0);
  } else {
    EXPECT_TRUE(relatively_close(dirac.trace_d4(), fresh.d4, kRelativeTraceTolerance));
  }

  mvl::GslRng rng(static_cast<std::uint32_t>(100 * p + 10 * q + dim));
  dirac.randomize(rng);
  const std::vector<arma::cx_mat> before = copy_matrices(dirac);
  const double t2 = dirac.trace_d2();
  const double t4 = dirac.trace_d4();
  const MatrixTraces reference = traces_of_dirac_matrix(dirac);
  const MatrixTraces sizes = term_sizes(dirac);
  EXPECT_TRUE(relatively_close(t2, reference.d2, kRelativeTraceTolerance, sizes.d2));
  EXPECT_TRUE(relatively_close(t4, reference.d4, kRelativeTraceTolerance, sizes.d4));

  // Pure reads: repeatable, and the matrices are untouched.
  EXPECT_EQ(dirac.trace_d2(), t2);
  EXPECT_EQ(dirac.trace_d4(), t4);
  for (std::size_t k = 0; k < before.size(); ++k) EXPECT_TRUE(exactly_equal((*dirac.get_matrices())[k], before[k]));
}

INSTANTIATE_TEST_SUITE_P(UpToFive, TracesAgainstMatrix,
                         ::testing::Combine(::testing::ValuesIn(mvl::test::signatures_with_mode_between(1, 5)),
                                            ::testing::Values(1, 2, 3)));

struct FreshTraces {
  int p, q;
  double d2_per_n2;  // Tr D^2 / N^2
  double d4_per_n2;  // Tr D^4 / N^2
};

std::ostream& operator<<(std::ostream& os, const FreshTraces& f) { return os << "(" << f.p << ", " << f.q << ")"; }

class TracesFresh : public ::testing::TestWithParam<std::tuple<FreshTraces, int>> {};

TEST_P(TracesFresh, AreKnownInClosedForm) {
  const auto [expected, dim] = GetParam();
  const DiracOperator dirac(expected.p, expected.q, dim);
  const double n2 = static_cast<double>(dim) * dim;
  EXPECT_DOUBLE_EQ(dirac.trace_d2(), expected.d2_per_n2 * n2);
  EXPECT_DOUBLE_EQ(dirac.trace_d4(), expected.d4_per_n2 * n2);
}

// D = 2 I for (1, 0); 2 sigma_3 (x) I for (1, 1); 2 (sigma_3 + sigma_1) (x) I
// for (2, 0); zero for (0, 1) and (0, 2).
INSTANTIATE_TEST_SUITE_P(Table, TracesFresh,
                         ::testing::Combine(::testing::Values(FreshTraces{1, 0, 4, 16}, FreshTraces{1, 1, 8, 32},
                                                              FreshTraces{2, 0, 16, 128}, FreshTraces{0, 1, 0, 0},
                                                              FreshTraces{0, 2, 0, 0}),
                                            ::testing::Values(1, 2, 5)));

TEST(Traces, EmptySignatureGivesZero) {
  const DiracOperator dirac(0, 0, 4);
  EXPECT_EQ(dirac.trace_d2(), 0.0);
  EXPECT_EQ(dirac.trace_d4(), 0.0);
}

// ---------------------------------------------------------------------------
// Symmetries of Tr D^2 and Tr D^4 as functions of the M_k.

class TracesSymmetry : public ::testing::TestWithParam<std::pair<int, int>> {};

// D is linear in the M_k: M -> lambda M scales Tr D^2 by lambda^2 and
// Tr D^4 by lambda^4; lambda = -1 leaves both unchanged.
TEST_P(TracesSymmetry, ScalingAllMatrices) {
  const auto [p, q] = GetParam();
  DiracOperator dirac(p, q, 3);
  mvl::GslRng rng(31);
  dirac.randomize(rng);
  const double t2 = dirac.trace_d2(), t4 = dirac.trace_d4();
  const std::vector<arma::cx_mat> original = copy_matrices(dirac);
  for (double lambda : {-1.0, 2.0, 0.3, -1.7}) {
    SCOPED_TRACE("lambda " + std::to_string(lambda));
    for (std::size_t k = 0; k < original.size(); ++k) (*dirac.get_matrices())[k] = lambda * original[k];
    const double l2 = lambda * lambda;
    EXPECT_TRUE(relatively_close(dirac.trace_d2(), l2 * t2, kRelativeTraceTolerance));
    EXPECT_TRUE(relatively_close(dirac.trace_d4(), l2 * l2 * t4, kRelativeTraceTolerance));
  }
}

// An L-type term holds the commutator with M_k, which ignores multiples of the
// identity: M_k -> M_k + c_k I for L-type k changes neither trace. The same
// shift of an H-type matrix does change them (the anticommutator sees it).
TEST_P(TracesSymmetry, IdentityShiftOfLTypeMatrices) {
  const auto [p, q] = GetParam();
  DiracOperator dirac(p, q, 3);
  mvl::GslRng rng(47);
  dirac.randomize(rng);
  const double t2 = dirac.trace_d2(), t4 = dirac.trace_d4();
  std::vector<arma::cx_mat>& mats = *dirac.get_matrices();
  const arma::cx_mat identity = arma::eye<arma::cx_mat>(3, 3);
  for (int k = dirac.get_num_h(); k < dirac.get_num_matrices(); ++k) mats[k] += (0.75 + 0.5 * k) * identity;
  EXPECT_TRUE(relatively_close(dirac.trace_d2(), t2, kRelativeTraceTolerance));
  EXPECT_TRUE(relatively_close(dirac.trace_d4(), t4, kRelativeTraceTolerance));
  if (dirac.get_num_h() > 0) {
    mats[0] += 0.75 * identity;
    EXPECT_FALSE(relatively_close(dirac.trace_d2(), t2, 1e-3));
    EXPECT_FALSE(relatively_close(dirac.trace_d4(), t4, 1e-3));
  }
}

INSTANTIATE_TEST_SUITE_P(Signatures, TracesSymmetry,
                         ::testing::Values(std::make_pair(0, 1), std::make_pair(2, 1), std::make_pair(1, 3),
                                           std::make_pair(4, 0), std::make_pair(3, 2), std::make_pair(0, 5)));

// N = 1: every L-type term m_k - m_k vanishes, so the L-type values do not
// matter at all.
TEST(Traces, OneByOneLTypeMatricesDoNotContribute) {
  DiracOperator dirac(2, 2, 1);
  mvl::GslRng rng(5);
  dirac.randomize(rng);
  const double t2 = dirac.trace_d2(), t4 = dirac.trace_d4();
  std::vector<arma::cx_mat>& mats = *dirac.get_matrices();
  for (int k = dirac.get_num_h(); k < dirac.get_num_matrices(); ++k) mats[k](0, 0) = 10.0 * (k + 1);
  // The L-type terms still appear in the formulas and cancel there, so the
  // rounding is relative to their size.
  const MatrixTraces sizes = term_sizes(dirac);
  EXPECT_TRUE(relatively_close(dirac.trace_d2(), t2, kRelativeTraceTolerance, sizes.d2));
  EXPECT_TRUE(relatively_close(dirac.trace_d4(), t4, kRelativeTraceTolerance, sizes.d4));

  // (1, 0) with M_0 = (m): D = (2m), so Tr D^2 = 4 m^2 and Tr D^4 = 16 m^4.
  DiracOperator single(1, 0, 1);
  const double m = -1.3;
  (*single.get_matrices())[0](0, 0) = m;
  EXPECT_DOUBLE_EQ(single.trace_d2(), 4.0 * m * m);
  EXPECT_DOUBLE_EQ(single.trace_d4(), 16.0 * m * m * m * m);
}

// ---------------------------------------------------------------------------
// The sweep above only tests every branch of the Tr D^4 formula if the table
// has entries of every kind. Counted from the table and the signs: pairs a < b
// whose products anticommute (Re C(a, b, a, b) < 0) or commute, and orders
// (i, j, k, l), (i, j, l, k), (i, k, j, l) of four distinct indices i < j < k < l
// whose Clifford trace is non-zero, split by the parity of their L-type count.

struct BranchCounts {
  int mode;
  int anticommuting_pairs;
  int commuting_pairs;
  int odd_orders;
  int even_orders;
};

std::ostream& operator<<(std::ostream& os, const BranchCounts& b) { return os << "p + q = " << b.mode; }

class TraceBranches : public ::testing::TestWithParam<BranchCounts> {};

TEST_P(TraceBranches, EverySignatureOfTheModeHasTheExpectedCounts) {
  const BranchCounts& expected = GetParam();
  for (int p = 0; p <= expected.mode; ++p) {
    const int q = expected.mode - p;
    SCOPED_TRACE("(" + std::to_string(p) + ", " + std::to_string(q) + ")");
    const DiracOperator dirac(p, q, 1);
    const std::size_t n = static_cast<std::size_t>(dirac.get_num_matrices());
    const std::vector<arma::cx_double>& c = *dirac.get_clifford_traces();
    const std::vector<int>& s = *dirac.get_signs();
    auto at = [&](std::size_t i, std::size_t j, std::size_t k, std::size_t l) { return c[((i * n + j) * n + k) * n + l]; };
    BranchCounts counted{expected.mode, 0, 0, 0, 0};
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = a + 1; b < n; ++b) {
        (at(a, b, a, b).real() < 0 ? counted.anticommuting_pairs : counted.commuting_pairs)++;
      }
    }
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        for (std::size_t k = j + 1; k < n; ++k)
          for (std::size_t l = k + 1; l < n; ++l) {
            const bool odd = s[i] * s[j] * s[k] * s[l] < 0;
            for (const arma::cx_double& v : {at(i, j, k, l), at(i, j, l, k), at(i, k, j, l)}) {
              if (odd && v.imag() != 0.0) ++counted.odd_orders;
              if (!odd && v.real() != 0.0) ++counted.even_orders;
            }
          }
    EXPECT_EQ(counted.anticommuting_pairs, expected.anticommuting_pairs);
    EXPECT_EQ(counted.commuting_pairs, expected.commuting_pairs);
    EXPECT_EQ(counted.odd_orders, expected.odd_orders);
    EXPECT_EQ(counted.even_orders, expected.even_orders);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TraceBranches,
                         ::testing::Values(BranchCounts{2, 1, 0, 0, 0}, BranchCounts{3, 3, 3, 3, 0},
                                           BranchCounts{4, 16, 12, 24, 18}, BranchCounts{5, 60, 60, 240, 180}));

}  // namespace
