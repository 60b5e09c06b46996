// Tests of the collective moves: the polynomials of the trace-mode line
// against the closed traces recomputed along it, the Schwinger-Dyson
// identity from chains driven mostly by the moves, and the guarantees on the
// matrices.

#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "chain_estimates.hpp"
#include "dirac/dirac_operator.hpp"
#include "dirac_test_support.hpp"
#include "montecarlo/collective_moves.hpp"
#include "montecarlo/metropolis.hpp"
#include "montecarlo/multicanonical.hpp"
#include "operator_cases.hpp"
#include "random/gsl_rng.hpp"
#include "tolerances.hpp"

namespace {

using mvl::test::blocked_mean;
using mvl::test::expect_within_sigmas;
using mvl::test::OperatorCase;

class TraceModeLine : public testing::TestWithParam<OperatorCase> {};

// Along M_k = A + t 1 the polynomials give Tr D^2 and Tr D^4 of the operator
// rebuilt at each t, for every H-type k of random matrices.
TEST_P(TraceModeLine, MatchesTheTracesRecomputedAlongIt) {
  const OperatorCase& c = GetParam();
  mvl::DiracOperator dirac(c.p, c.q, c.dim);
  mvl::GslRng rng(4711u);
  dirac.randomize(rng);
  ASSERT_GT(dirac.get_num_h(), 0);
  for (int k = 0; k < dirac.get_num_h(); ++k) {
    const mvl::TraceModeLine line = mvl::trace_mode_line(dirac, k);
    const arma::cx_mat original = (*dirac.get_matrices())[k];
    EXPECT_NEAR(line.trace_mode, std::real(arma::trace(original)) / c.dim, 1e-15 * (1.0 + std::abs(line.trace_mode)));
    for (const double t : {-1.3, -0.2, 0.0, 0.45, 2.0}) {
      mvl::DiracOperator moved(c.p, c.q, c.dim);
      *moved.get_matrices() = *dirac.get_matrices();
      arma::cx_mat& m = (*moved.get_matrices())[k];
      m.diag() -= line.trace_mode;
      m.diag() += t;
      const double d2 = moved.trace_d2(), d4 = moved.trace_d4();
      EXPECT_NEAR(line.trace_d2(t), d2, mvl::test::kRelativeTraceTolerance * d2) << "k=" << k << " t=" << t;
      EXPECT_NEAR(line.trace_d4(t), d4, mvl::test::kRelativeTraceTolerance * d4) << "k=" << k << " t=" << t;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TypesWithHMatrices, TraceModeLine,
                         testing::Values(OperatorCase{1, 0, 5}, OperatorCase{2, 0, 4}, OperatorCase{1, 1, 3},
                                         OperatorCase{1, 3, 3}, OperatorCase{0, 3, 3}, OperatorCase{3, 1, 2}),
                         mvl::test::operator_case_name);

struct ChainCase {
  int p, q, dim;
  double g_2;
  int rounds;  // rounds of collective moves after each Metropolis sweep
};

void PrintTo(const ChainCase& c, std::ostream* os) {
  *os << "(" << c.p << ", " << c.q << ") N=" << c.dim << " g2=" << c.g_2 << " rounds=" << c.rounds;
}

class CollectiveChain : public testing::TestWithParam<ChainCase> {};

// <2 g_2 Tr D^2 + 4 g_4 Tr D^4> = n N^2 - n_L, the identity of a dilatation
// inside the partition function, from chains of a Metropolis sweep at a
// small, poorly mixing scale and several rounds of moves after it.
TEST_P(CollectiveChain, KeepsTheSchwingerDysonIdentity) {
  const ChainCase& c = GetParam();
  constexpr double g_4 = 1.0;
  constexpr int kMeasurements = 20000;
  mvl::DiracOperator dirac(c.p, c.q, c.dim);
  mvl::GslRng rng(91u);
  mvl::Metropolis metropolis(c.g_2, g_4, 0.1, 1, 92u);
  std::vector<double> identity;
  mvl::CollectiveMoveCounts counts;
  for (int t = -kMeasurements / 10; t < kMeasurements; ++t) {
    metropolis.update_dirac(dirac);
    const mvl::CollectiveMoveCounts round = mvl::collective_moves(dirac, c.g_2, g_4, c.rounds, rng);
    counts.trace_proposed += round.trace_proposed;
    counts.trace_accepted += round.trace_accepted;
    counts.dilatations_proposed += round.dilatations_proposed;
    counts.dilatations_accepted += round.dilatations_accepted;
    if (t >= 0) identity.push_back(2.0 * c.g_2 * dirac.trace_d2() + 4.0 * g_4 * dirac.trace_d4());
  }
  const double dof = static_cast<double>(mvl::dilatation_degrees_of_freedom(dirac));
  expect_within_sigmas(blocked_mean(identity), dof, "<2 g2 Tr D^2 + 4 g4 Tr D^4>");
  // The proposals follow the conditional densities closely.
  EXPECT_GT(counts.dilatations_accepted, 0.9 * counts.dilatations_proposed);
  EXPECT_GT(counts.trace_accepted, 0.9 * counts.trace_proposed);
  EXPECT_EQ(counts.trace_proposed, static_cast<std::int64_t>(dirac.get_num_h()) * c.rounds * kMeasurements * 11 / 10);
}

INSTANTIATE_TEST_SUITE_P(Couplings, CollectiveChain,
                         testing::Values(ChainCase{1, 0, 4, -2.5, 2}, ChainCase{2, 0, 3, -2.0, 2},
                                         ChainCase{1, 1, 3, -1.0, 1}, ChainCase{1, 3, 2, -3.0, 1}));

// A multicanonical weight that is canonical with slope g_2 gives the
// canonical conditional densities (up to the rounding of W's evaluation),
// and with them the same moves: the same decisions, matrices equal to
// rounding.
TEST(CollectiveMoves, UnderALinearWeightAreTheCanonicalMoves) {
  const double g_2 = -2.0, g_4 = 1.0;
  const mvl::TabulatedWeight linear(0.0, 64.0, {0.0, -64.0, -128.0}, g_2, g_2);
  const mvl::TabulatedTraceAction weighted(linear, g_4);
  mvl::DiracOperator first(2, 0, 3), second(2, 0, 3);
  mvl::GslRng start(5u);
  first.randomize(start);
  *second.get_matrices() = *first.get_matrices();
  mvl::GslRng rng_first(6u), rng_second(6u);
  const mvl::CollectiveMoveCounts canonical = mvl::collective_moves(first, g_2, g_4, 20, rng_first);
  const mvl::CollectiveMoveCounts multicanonical = mvl::collective_moves(second, weighted, 20, rng_second);
  EXPECT_EQ(canonical.trace_accepted, multicanonical.trace_accepted);
  EXPECT_EQ(canonical.dilatations_accepted, multicanonical.dilatations_accepted);
  for (int k = 0; k < first.get_num_matrices(); ++k) {
    EXPECT_TRUE(arma::approx_equal((*first.get_matrices())[k], (*second.get_matrices())[k], "reldiff",
                                   mvl::test::kRelativeTraceTolerance));
  }
  EXPECT_EQ(rng_first.uniform(), rng_second.uniform());
}

// Moves keep every matrix exactly Hermitian; a zero operator has nothing to
// dilate and stays bit for bit; invalid arguments are refused.
TEST(CollectiveMoves, KeepHermitianMatricesAndRefuseInvalidArguments) {
  mvl::DiracOperator dirac(1, 3, 3);
  mvl::GslRng rng(8u);
  dirac.randomize(rng);
  mvl::collective_moves(dirac, -3.0, 1.0, 5, rng);
  for (const arma::cx_mat& m : *dirac.get_matrices()) EXPECT_TRUE(mvl::test::exactly_self_adjoint(m));

  mvl::DiracOperator zero(0, 2, 3);  // no H-type matrix: dilatations only
  for (arma::cx_mat& m : *zero.get_matrices()) m.zeros();
  const mvl::CollectiveMoveCounts counts = mvl::collective_moves(zero, -1.0, 1.0, 3, rng);
  EXPECT_EQ(counts.trace_proposed, 0);
  EXPECT_EQ(counts.dilatations_proposed, 3);
  EXPECT_EQ(counts.dilatations_accepted, 0);
  for (const arma::cx_mat& m : *zero.get_matrices()) EXPECT_TRUE(arma::all(arma::vectorise(arma::abs(m)) == 0.0));

  EXPECT_THROW(mvl::collective_moves(dirac, -3.0, 1.0, -1, rng), std::invalid_argument);
  EXPECT_THROW(mvl::collective_moves(dirac, -3.0, 0.0, 1, rng), std::invalid_argument);
  EXPECT_THROW(mvl::trace_mode_line(zero, 0), std::invalid_argument);
  mvl::DiracOperator lone(1, 0, 1);
  EXPECT_THROW(mvl::collective_moves(lone, -1.0, 1.0, 1, rng), std::invalid_argument);
}

}  // namespace
