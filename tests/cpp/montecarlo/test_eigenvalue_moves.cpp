// Tests of the single-eigenvalue moves: exact Gaussian moments and the
// Schwinger-Dyson identity, from the moves alone and combined with Metropolis;
// the D -> -D symmetry of the broken phase of (1, 0) recovered from a
// one-sided start; and the guarantees on the matrix.

#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain_estimates.hpp"
#include "dirac/dirac_operator.hpp"
#include "dirac_test_support.hpp"
#include "montecarlo/eigenvalue_moves.hpp"
#include "montecarlo/metropolis.hpp"
#include "random/gsl_rng.hpp"

namespace {

using mvl::test::blocked_mean;
using mvl::test::exactly_equal;
using mvl::test::expect_within_sigmas;

struct MoveCase {
  int p, q, dim;
  double g_2, g_4;
  int sweeps;
  bool with_metropolis;  // a Metropolis sweep after every sweep of moves
};

void PrintTo(const MoveCase& c, std::ostream* os) {
  *os << "(" << c.p << ", " << c.q << ") N=" << c.dim << " g2=" << c.g_2 << " g4=" << c.g_4
      << (c.with_metropolis ? " with Metropolis" : "");
}

// A chain from the identity: sweeps / 10 sweeps of thermalisation, then
// Tr D^2, Tr D^4 and tr M / N after every sweep.
class Chain : public testing::TestWithParam<MoveCase> {
 protected:
  void run() {
    const MoveCase& c = GetParam();
    dirac = std::make_unique<mvl::DiracOperator>(c.p, c.q, c.dim);
    mvl::GslRng rng(77u);
    mvl::Metropolis metropolis(c.g_2, c.g_4, 0.25, 1, 78u);
    mvl::EigenvalueMoveCounts counts;
    for (int t = -c.sweeps / 10; t < c.sweeps; ++t) {
      const mvl::EigenvalueMoveCounts sweep = mvl::eigenvalue_sweeps(*dirac, c.g_2, c.g_4, 1, rng);
      counts.proposed += sweep.proposed;
      counts.accepted += sweep.accepted;
      if (c.with_metropolis) metropolis.update_dirac(*dirac);
      if (t < 0) continue;
      trace_d2.push_back(dirac->trace_d2());
      trace_d4.push_back(dirac->trace_d4());
      mean_eigenvalue.push_back(std::real(arma::trace((*dirac->get_matrices())[0])) / c.dim);
    }
    acceptance = static_cast<double>(counts.accepted) / static_cast<double>(counts.proposed);
    // K = n N^2 - n_L real coordinates carry the weight.
    degrees_of_freedom = c.dim * c.dim - dirac->get_num_l();
  }

  std::unique_ptr<mvl::DiracOperator> dirac;
  std::vector<double> trace_d2, trace_d4, mean_eigenvalue;
  double acceptance = 0.0, degrees_of_freedom = 0.0;
};

class GaussianChain : public Chain {};
class QuarticChain : public Chain {};
class BrokenPhaseChain : public Chain {};

// g_4 = 0: the weight is Gaussian (chain_estimates.hpp). The moves sample
// the eigenvalues only, which is where Tr D^2 lives, and the Vandermonde
// factor is what makes the count K come out.
TEST_P(GaussianChain, Moments) {
  const MoveCase& c = GetParam();
  run();
  mvl::test::expect_gaussian_moments(trace_d2, degrees_of_freedom, c.g_2);
  EXPECT_GT(acceptance, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Moves, GaussianChain,
                         testing::Values(MoveCase{1, 0, 1, 0.5, 0.0, 20000, false},
                                         MoveCase{1, 0, 4, 0.25, 0.0, 20000, false},
                                         MoveCase{0, 1, 4, 0.25, 0.0, 20000, false}));

// Schwinger-Dyson: M -> (1 + e) M gives <2 g_2 Tr D^2 + 4 g_4 Tr D^4> = K.
TEST_P(QuarticChain, SchwingerDyson) {
  const MoveCase& c = GetParam();
  run();
  std::vector<double> virial;
  for (std::size_t t = 0; t < trace_d2.size(); ++t) virial.push_back(2.0 * c.g_2 * trace_d2[t] + 4.0 * c.g_4 * trace_d4[t]);
  expect_within_sigmas(blocked_mean(virial), degrees_of_freedom, "Schwinger-Dyson");
  EXPECT_GT(acceptance, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Moves, QuarticChain,
                         testing::Values(MoveCase{1, 0, 5, -3.5, 1.0, 20000, false},
                                         MoveCase{0, 1, 4, -2.0, 1.0, 20000, false},
                                         MoveCase{1, 0, 8, -3.6, 1.0, 20000, true}));
// The weight is even in D, so <tr H> = 0. In the broken phase of (1, 0) the
// eigenvalues of H sit on one side, and no local move takes the ensemble to
// the other: the reflection does.
TEST_P(BrokenPhaseChain, IsSymmetric) {
  run();
  double spread = 0.0;
  for (double x : mean_eigenvalue) spread += x * x;
  spread = std::sqrt(spread / static_cast<double>(mean_eigenvalue.size()));
  expect_within_sigmas(blocked_mean(mean_eigenvalue), 0.0, "<tr H / N>", spread);
}

INSTANTIATE_TEST_SUITE_P(Moves, BrokenPhaseChain, testing::Values(MoveCase{1, 0, 8, -3.6, 1.0, 20000, true}));

// Near the transition of (1, 0), N = 10, single-entry Metropolis chains from
// the identity (eigenvalues on one side) and from a random matrix (spread
// over both) stay apart for 10^5 sweeps (<Tr D^2> / N^2 1.57 against 1.32 at
// g_2 = -3.5); with the moves both reach the same ensemble within a few sweeps.
TEST(EigenvalueMoves, StartsFromBothSidesOfTheTransitionAgree) {
  constexpr int kDim = 10, kSweeps = 8000;
  constexpr double kG2 = -3.5, kG4 = 1.0;
  std::vector<mvl::test::Estimate> estimates;
  for (const bool random_start : {false, true}) {
    mvl::DiracOperator dirac(1, 0, kDim);
    if (random_start) {
      mvl::GslRng start(12u);
      dirac.randomize(start);
    }
    mvl::Metropolis metropolis(kG2, kG4, 0.2, 1, 13u);
    std::vector<double> trace_d2;
    for (int t = -kSweeps / 10; t < kSweeps; ++t) {
      metropolis.update_dirac(dirac);
      mvl::eigenvalue_sweeps(dirac, kG2, kG4, 1, metropolis.generator());
      if (t >= 0) trace_d2.push_back(dirac.trace_d2() / (kDim * kDim));
    }
    estimates.push_back(blocked_mean(trace_d2));
  }
  const double error = std::hypot(estimates[0].error, estimates[1].error);
  EXPECT_LE(std::abs(estimates[0].mean - estimates[1].mean), mvl::test::kStatisticalSigmas * error)
      << estimates[0].mean << " from the identity, " << estimates[1].mean << " from a random matrix";
  EXPECT_LT(error, 0.01);
}

// A random start with distinct eigenvalues, for the guarantees below.
std::unique_ptr<mvl::DiracOperator> random_operator(int p, int q, int dim, std::uint32_t seed) {
  auto dirac = std::make_unique<mvl::DiracOperator>(p, q, dim);
  mvl::GslRng rng(seed);
  dirac->randomize(rng);
  return dirac;
}

TEST(EigenvalueMoves, KeepTheMatrixExactlyHermitianAndAreReproducible) {
  for (const auto& [p, q] : {std::pair{1, 0}, std::pair{0, 1}}) {
    const auto dirac = random_operator(p, q, 6, 5u);
    const auto twin = random_operator(p, q, 6, 5u);
    mvl::GslRng rng(9u), twin_rng(9u);
    const mvl::EigenvalueMoveCounts counts = mvl::eigenvalue_sweeps(*dirac, -2.0, 1.0, 3, rng);
    mvl::eigenvalue_sweeps(*twin, -2.0, 1.0, 3, twin_rng);
    EXPECT_EQ(counts.proposed, 18);
    EXPECT_GT(counts.accepted, 0);
    const arma::cx_mat& matrix = (*dirac->get_matrices())[0];
    EXPECT_TRUE(exactly_equal(matrix, arma::cx_mat(matrix.t())));
    EXPECT_TRUE(exactly_equal(*dirac->get_matrices(), *twin->get_matrices()));
  }
}

// Moves that change nothing leave the matrix bit for bit: zero sweeps, and
// an L-type matrix of side 1 (D = 0 whatever its eigenvalue).
TEST(EigenvalueMoves, WithoutMovesLeaveTheMatrixUntouched) {
  for (const auto& [q, dim] : {std::pair{0, 5}, std::pair{1, 1}}) {
    const auto dirac = random_operator(1 - q, q, dim, 6u);
    const std::vector<arma::cx_mat> original = *dirac->get_matrices();
    mvl::GslRng rng(10u);
    const int sweeps = dim == 1 ? 4 : 0;
    EXPECT_EQ(mvl::eigenvalue_sweeps(*dirac, -1.0, 1.0, sweeps, rng).accepted, 0);
    EXPECT_TRUE(exactly_equal(*dirac->get_matrices(), original));
  }
}

TEST(EigenvalueMoves, RefuseSeveralMatricesAndNegativeSweeps) {
  mvl::GslRng rng(11u);
  mvl::DiracOperator several(1, 1, 3);
  EXPECT_THROW(mvl::eigenvalue_sweeps(several, -1.0, 1.0, 1, rng), std::invalid_argument);
  mvl::DiracOperator single(1, 0, 3);
  EXPECT_THROW(mvl::eigenvalue_sweeps(single, -1.0, 1.0, -1, rng), std::invalid_argument);
}

}  // namespace
