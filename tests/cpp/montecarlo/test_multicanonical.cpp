// Tests of the multicanonical sampler and its tabulated weight: the weight's
// values, slopes and changes on a table of points and its refusals; a weight
// of one slope everywhere against the Metropolis chain, bit for bit; whole
// calls with a nonlinear weight replayed step by step on the exact Tr D^2; the
// running Tr D^2 against recomputation; Hybrid Monte Carlo under a linear
// weight against HybridMonteCarlo, and with pseudofermions against
// PseudofermionHybridMonteCarlo, and their refusals; and the scaling identity
// of the multicanonical ensemble, for single-entry sweeps, trajectories
// (with and without pseudofermions) and eigenvalue moves.

#include <gtest/gtest.h>

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "action/action_gradient.hpp"
#include "action/fermion_potential.hpp"
#include "chain_estimates.hpp"
#include "dirac/dirac_operator.hpp"
#include "dirac_test_support.hpp"
#include "montecarlo/eigenvalue_moves.hpp"
#include "montecarlo/fermion_metropolis.hpp"
#include "montecarlo/hybrid_monte_carlo.hpp"
#include "montecarlo/metropolis.hpp"
#include "montecarlo/multicanonical.hpp"
#include "montecarlo/pseudofermion_hybrid_monte_carlo.hpp"
#include "montecarlo/tabulated_weight.hpp"
#include "operator_cases.hpp"
#include "pricing/trace_deltas.hpp"
#include "pricing/trace_drift.hpp"
#include "random/gsl_rng.hpp"
#include "tolerances.hpp"
#include "trajectory_replay.hpp"

namespace {

using mvl::TabulatedWeight;
using mvl::test::exactly_equal;
using mvl::test::kRelativeTraceTolerance;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::unique_ptr<mvl::DiracOperator> random_operator(int p, int q, int dim, std::uint32_t seed) {
  auto dirac = std::make_unique<mvl::DiracOperator>(p, q, dim);
  mvl::GslRng rng(seed);
  dirac->randomize(rng);
  return dirac;
}

// Two operators with the same random matrices, for chains run side by side.
std::pair<std::unique_ptr<mvl::DiracOperator>, std::unique_ptr<mvl::DiracOperator>> twin_operators(
    const mvl::test::OperatorCase& shape, std::uint32_t seed) {
  return {random_operator(shape.p, shape.q, shape.dim, seed), random_operator(shape.p, shape.q, shape.dim, seed)};
}

// W through the values at the nodes t_low + k spacing, continued with the
// given end slopes, for slopes_inside[k] the slope between nodes k and k + 1.
TabulatedWeight weight_of_slopes(double t_low, double spacing, const std::vector<double>& slopes_inside,
                                 double slope_below, double slope_above) {
  std::vector<double> values{0.0};
  for (const double slope : slopes_inside) values.push_back(values.back() + slope * spacing);
  return TabulatedWeight(t_low, t_low + spacing * static_cast<double>(slopes_inside.size()), values, slope_below,
                         slope_above);
}

// ---------------------------------------------------------------------------
// The weight on a table of points. Nodes 1, 2, 3, 4, 5 with values
// 2, 0, 3, 3, -1; slope -1/2 below and 2 above. Every number is dyadic, so
// each operation of the evaluation is exact and the expected values are too.

const TabulatedWeight kTable(1.0, 5.0, {2.0, 0.0, 3.0, 3.0, -1.0}, -0.5, 2.0);

struct PointCase {
  const char* name;
  double t;
  double value;
  double slope;
};

void PrintTo(const PointCase& c, std::ostream* os) { *os << c.name; }

class WeightAtPoint : public testing::TestWithParam<PointCase> {};

TEST_P(WeightAtPoint, ValueAndSlope) {
  const PointCase& c = GetParam();
  EXPECT_EQ(kTable(c.t), c.value);
  EXPECT_EQ(kTable.slope_at(c.t), c.slope);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WeightAtPoint,
    testing::Values(PointCase{"FarBelow", -3.0, 4.0, -0.5}, PointCase{"JustBelow", 0.5, 2.25, -0.5},
                    PointCase{"FirstNode", 1.0, 2.0, -2.0}, PointCase{"FirstPiece", 1.5, 1.0, -2.0},
                    PointCase{"InnerNodeStartsItsPiece", 2.0, 0.0, 3.0}, PointCase{"SecondPiece", 2.25, 0.75, 3.0},
                    PointCase{"FlatPiece", 3.5, 3.0, 0.0}, PointCase{"LastPiece", 4.75, 0.0, -4.0},
                    PointCase{"LastNodeStartsTheUpperLine", 5.0, -1.0, 2.0}, PointCase{"Above", 7.0, 3.0, 2.0},
                    PointCase{"MinusInfinity", -kInf, kInf, -0.5}, PointCase{"PlusInfinity", kInf, kInf, 2.0}),
    [](const testing::TestParamInfo<PointCase>& info) { return std::string(info.param.name); });

TEST(TabulatedWeight, KeepsItsTableAndItsExtremeSlopes) {
  EXPECT_EQ(kTable.t_low(), 1.0);
  EXPECT_EQ(kTable.t_high(), 5.0);
  EXPECT_EQ(kTable.values(), (std::vector<double>{2.0, 0.0, 3.0, 3.0, -1.0}));
  EXPECT_EQ(kTable.slope_below(), -0.5);
  EXPECT_EQ(kTable.slope_above(), 2.0);
  EXPECT_EQ(kTable.least_slope(), -4.0);
  EXPECT_EQ(TabulatedWeight(0.0, 1.0, {0.0, 1.0}, 3.0, 2.0).least_slope(), 1.0);
  EXPECT_EQ(kTable.greatest_slope(), 3.0);
  EXPECT_EQ(TabulatedWeight(0.0, 1.0, {0.0, 1.0}, 3.0, 2.0).greatest_slope(), 3.0);
}

// On nodes that are not dyadic the pieces still start exactly at the nodes,
// where W takes the tabulated values, and W is continuous across them.
TEST(TabulatedWeight, IsExactAtInexactNodesAndContinuous) {
  const std::vector<double> values{0.3, -1.7, 2.9, 0.1, 0.1, 5.3, -2.2};
  const double t_low = 0.1, t_high = 0.7;
  const TabulatedWeight weight(t_low, t_high, values, -3.0, 7.0);
  const int intervals = static_cast<int>(values.size()) - 1;
  for (int k = 0; k <= intervals; ++k) {
    SCOPED_TRACE("node " + std::to_string(k));
    const double node = k == intervals ? t_high : t_low + k * ((t_high - t_low) / intervals);
    EXPECT_EQ(weight(node), values[k]);
    const double jump = 1e-13;
    EXPECT_NEAR(weight(std::nextafter(node, -kInf)), values[k], jump);
    EXPECT_NEAR(weight(std::nextafter(node, kInf)), values[k], jump);
  }
}

// change(t, dt) against the difference of two evaluations; on one piece it
// is the slope times dt exactly (the pieces of the table have distinct slopes,
// so equal slopes mean one piece).
TEST(TabulatedWeight, ChangeIsTheDifferenceAndOnOnePieceTheSlopeTimesTheStep) {
  const double steps[] = {-7.0, -1.3, -0.25, -1e-9, 0.0, 1e-9, 0.25, 1.3, 7.0};
  for (double t = -2.0; t <= 8.0; t += 0.0625) {
    for (const double dt : steps) {
      SCOPED_TRACE("t=" + std::to_string(t) + " dt=" + std::to_string(dt));
      const double change = kTable.change(t, dt);
      // Relative to the terms each evaluation rounds: a tabulated value plus a
      // slope times a distance from a node, at most 30 in size here.
      EXPECT_NEAR(change, kTable(t + dt) - kTable(t), 1e-14 * 30.0);
      if (kTable.slope_at(t) == kTable.slope_at(t + dt)) {
        EXPECT_EQ(change, kTable.slope_at(t) * dt);
      }
    }
  }
  EXPECT_EQ(kTable.change(1.5, 0.25), -2.0 * 0.25);
  EXPECT_EQ(kTable.change(1.5, 1.0), 1.5 - 1.0);  // across the node 2: W(2.5) - W(1.5)
}

TEST(TabulatedWeight, NaNGivesNaN) {
  EXPECT_TRUE(std::isnan(kTable(kNaN)));
  EXPECT_TRUE(std::isnan(kTable.slope_at(kNaN)));
  EXPECT_TRUE(std::isnan(kTable.change(kNaN, 0.5)));
  EXPECT_TRUE(std::isnan(kTable.change(1.5, kNaN)));
}

struct BadTable {
  const char* name;
  double t_low, t_high;
  std::vector<double> values;
  double slope_below, slope_above;
};

void PrintTo(const BadTable& c, std::ostream* os) { *os << c.name; }

class RefusedTable : public testing::TestWithParam<BadTable> {};

TEST_P(RefusedTable, Throws) {
  const BadTable& c = GetParam();
  EXPECT_THROW(TabulatedWeight(c.t_low, c.t_high, c.values, c.slope_below, c.slope_above), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedTable,
    testing::Values(BadTable{"EmptyRange", 2.0, 2.0, {0.0, 1.0}, 0.0, 0.0},
                    BadTable{"ReversedRange", 3.0, 2.0, {0.0, 1.0}, 0.0, 0.0},
                    BadTable{"NaNLow", kNaN, 2.0, {0.0, 1.0}, 0.0, 0.0},
                    BadTable{"InfiniteHigh", 0.0, kInf, {0.0, 1.0}, 0.0, 0.0},
                    BadTable{"NoValues", 0.0, 1.0, {}, 0.0, 0.0},
                    BadTable{"OneValue", 0.0, 1.0, {0.0}, 0.0, 0.0},
                    BadTable{"NaNValue", 0.0, 1.0, {0.0, kNaN, 1.0}, 0.0, 0.0},
                    BadTable{"InfiniteValue", 0.0, 1.0, {0.0, -kInf}, 0.0, 0.0},
                    BadTable{"NaNSlopeBelow", 0.0, 1.0, {0.0, 1.0}, kNaN, 0.0},
                    BadTable{"InfiniteSlopeAbove", 0.0, 1.0, {0.0, 1.0}, 0.0, kInf},
                    BadTable{"NodesCoincide", 1.0, std::nextafter(1.0, 2.0), {0.0, 1.0, 2.0, 3.0}, 0.0, 0.0}),
    [](const testing::TestParamInfo<BadTable>& info) { return std::string(info.param.name); });

// Eigenvalue moves bound their proposals with g_4 > 0 or a rising weight.
TEST(TabulatedTraceAction, NeedsAQuarticTermOrARisingWeight) {
  const TabulatedWeight rising(0.0, 1.0, {0.0, 1.0}, 0.5, 2.0);
  const TabulatedWeight dipping(0.0, 1.0, {0.0, -1.0}, 0.5, 2.0);
  EXPECT_NO_THROW(mvl::TabulatedTraceAction(rising, 0.0));
  EXPECT_NO_THROW(mvl::TabulatedTraceAction(dipping, 1.0));
  EXPECT_THROW(mvl::TabulatedTraceAction(dipping, 0.0), std::invalid_argument);
  const mvl::TabulatedTraceAction action(kTable, 0.5);
  EXPECT_EQ(action(1.5, 4.0), 1.0 + 0.5 * 4.0);
  EXPECT_EQ(action.least_slope_d2(), -4.0);
  EXPECT_EQ(action.coupling_d4(), 0.5);
}

// ---------------------------------------------------------------------------
// A weight of slope g_2 on every piece is exp(-g_2 Tr D^2): the chain is that
// of Metropolis(g_2, g_4) from the same seed, bit for bit, whether Tr D^2
// stays on the line below the table, crosses its pieces, or stays on the line
// above it. The nodes and values are dyadic, so every inner slope is g_2 exactly.

enum class Placement { below_chain, across_chain, above_chain };

using LinearCase = std::tuple<mvl::test::OperatorCase, Placement>;

constexpr double kG2 = -0.75, kG4 = 0.25, kScale = 0.3;

TabulatedWeight linear_weight(Placement placement) {
  // The chains below keep Tr D^2 between 1 and 1000; the table across them
  // reaches 256, beyond which the line above continues with the same slope.
  const double t_low = placement == Placement::above_chain ? 1024.0 : placement == Placement::across_chain ? 0.0 : 0.25;
  const double spacing = placement == Placement::across_chain ? 4.0 : 0.0625;
  return weight_of_slopes(t_low, spacing, std::vector<double>(placement == Placement::across_chain ? 64 : 4, kG2), kG2,
                          kG2);
}

std::string linear_case_name(const testing::TestParamInfo<LinearCase>& info) {
  const char* placement[] = {"TableBelowChain", "TableAcrossChain", "TableAboveChain"};
  return mvl::test::operator_case_name({std::get<0>(info.param), info.index}) +
         placement[static_cast<int>(std::get<1>(info.param))];
}

class LinearWeight : public testing::TestWithParam<LinearCase> {};

TEST_P(LinearWeight, IsTheMetropolisChainBitForBit) {
  const auto [shape, placement] = GetParam();
  const std::uint32_t seed = 300u + 10u * static_cast<std::uint32_t>(shape.p) + static_cast<std::uint32_t>(shape.q);
  const auto [dirac, twin] = twin_operators(shape, seed);
  const TabulatedWeight weight = linear_weight(placement);
  mvl::Multicanonical multicanonical(weight, {kG4, kScale, 5}, seed + 1u);
  mvl::Metropolis metropolis(kG2, kG4, kScale, 5, seed + 1u);
  double lowest = kInf, highest = -kInf;
  for (int call = 0; call < 20; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    ASSERT_EQ(multicanonical.update_dirac(*dirac), metropolis.update_dirac(*twin));
    ASSERT_TRUE(exactly_equal(*dirac->get_matrices(), *twin->get_matrices()));
    lowest = std::min(lowest, dirac->trace_d2());
    highest = std::max(highest, dirac->trace_d2());
  }
  // The chain stayed where the case puts it.
  switch (placement) {
    case Placement::below_chain:
      EXPECT_GT(lowest, weight.t_high());
      break;
    case Placement::above_chain:
      EXPECT_LT(highest, weight.t_low());
      break;
    case Placement::across_chain:
      EXPECT_GT(highest - lowest, 2.0 * 4.0);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LinearWeight,
    testing::Combine(testing::Values(mvl::test::OperatorCase{1, 0, 4}, mvl::test::OperatorCase{1, 1, 3},
                                     mvl::test::OperatorCase{0, 2, 3}, mvl::test::OperatorCase{2, 1, 2}),
                     testing::Values(Placement::below_chain, Placement::across_chain, Placement::above_chain)),
    linear_case_name);

// With k flavours a weight of slope g_2 everywhere is exp(-g_2 Tr D^2) |det' D|^k:
// the chain is that of FermionMetropolis(g_2, g_4, k) from the same seed, bit
// for bit, on the inverse path (no kernel) and the spectral one ((0, 1)).
using FermionLinearCase = std::tuple<mvl::test::OperatorCase, int>;

class LinearWeightWithFermions : public testing::TestWithParam<FermionLinearCase> {};

TEST_P(LinearWeightWithFermions, IsTheFermionMetropolisChainBitForBit) {
  const auto [shape, flavours] = GetParam();
  const std::uint32_t seed = 500u + 10u * static_cast<std::uint32_t>(shape.p) + static_cast<std::uint32_t>(shape.q);
  const auto [dirac, twin] = twin_operators(shape, seed);
  mvl::Multicanonical multicanonical(linear_weight(Placement::across_chain), {kG4, kScale, 2}, seed + 1u,
                                     mvl::Pricing::incremental, flavours);
  mvl::FermionMetropolis fermionic(kG2, kG4, kScale, 2, seed + 1u, flavours);
  mvl::Metropolis bosonic(kG2, kG4, kScale, 2, seed + 1u);
  const auto plain = random_operator(shape.p, shape.q, shape.dim, seed);
  EXPECT_EQ(multicanonical.flavours(), flavours);
  for (int call = 0; call < 4; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    ASSERT_EQ(multicanonical.update_dirac(*dirac), fermionic.update_dirac(*twin));
    ASSERT_TRUE(exactly_equal(*dirac->get_matrices(), *twin->get_matrices()));
    bosonic.update_dirac(*plain);
  }
  // The determinant entered the decisions.
  EXPECT_FALSE(exactly_equal(*dirac->get_matrices(), *plain->get_matrices()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, LinearWeightWithFermions,
                         testing::Values(FermionLinearCase{{1, 0, 3}, 1}, FermionLinearCase{{2, 0, 2}, 2},
                                         FermionLinearCase{{0, 1, 3}, 2}, FermionLinearCase{{1, 3, 2}, 1}),
                         [](const testing::TestParamInfo<FermionLinearCase>& info) {
                           return mvl::test::operator_case_name({std::get<0>(info.param), info.index}) + "Flavours" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(Multicanonical, RefusesNegativeFlavours) {
  EXPECT_THROW(mvl::Multicanonical(kTable, {0.5, 0.2, 3}, 1u, mvl::Pricing::incremental, -1), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// A nonlinear weight: whole calls replayed proposal by proposal on a twin,
// deciding on W(T + dT_2) - W(T) + g_4 dT_4 with T = Tr D^2 recomputed from the
// twin's matrices before every proposal, and dT_2, dT_4 from the stand-alone
// functions.

// Slopes mean_slope -+ swing by turns over [t_low, t_low + 12 spacing] and
// mean_slope beyond: with a large swing, decisions far from those of any
// single g_2.
TabulatedWeight zigzag_weight(double t_low, double spacing, double mean_slope, double swing) {
  std::vector<double> slopes;
  for (int k = 0; k < 12; ++k) slopes.push_back(mean_slope + (k % 2 == 0 ? -swing : swing));
  return weight_of_slopes(t_low, spacing, slopes, mean_slope, mean_slope);
}

class ReplayedMulticanonicalChain : public testing::TestWithParam<mvl::test::OperatorCase> {};

TEST_P(ReplayedMulticanonicalChain, DecidesOnTheExactTraceD2) {
  const mvl::test::OperatorCase shape = GetParam();
  const std::uint32_t seed = 700u + 10u * static_cast<std::uint32_t>(shape.p) + static_cast<std::uint32_t>(shape.q);
  const auto [dirac, twin] = twin_operators(shape, seed);
  const double start = dirac->trace_d2();
  const TabulatedWeight weight = zigzag_weight(0.5 * start, start / 12.0, -1.0, 3.0);
  constexpr int kSweeps = 3;
  mvl::Multicanonical sampler(weight, {kG4, kScale, kSweeps}, seed + 1u);
  mvl::GslRng replay_rng(seed + 1u);
  const int n = twin->get_num_matrices();
  const std::int64_t steps_per_sweep =
      static_cast<std::int64_t>(n) * shape.dim * shape.dim - twin->get_num_l();
  int crossings = 0, rejected = 0;
  for (int call = 0; call < 4; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    const double rate = sampler.update_dirac(*dirac);
    std::int64_t accepted = 0;
    for (std::int64_t step = 0; step < kSweeps * steps_per_sweep; ++step) {
      const mvl::Proposal proposal = mvl::draw_proposal(replay_rng, n, shape.dim, kScale);
      const double t = twin->trace_d2();
      const double d2 = mvl::delta_trace_d2(*twin, proposal.m, proposal.i, proposal.j, proposal.dz);
      const double d4 = mvl::delta_trace_d4(*twin, proposal.m, proposal.i, proposal.j, proposal.dz);
      crossings += weight.slope_at(t) != weight.slope_at(t + d2);
      if (!mvl::metropolis_accepts(weight(t + d2) - weight(t) + kG4 * d4, replay_rng)) {
        ++rejected;
        continue;
      }
      ++accepted;
      arma::cx_mat& m = (*twin->get_matrices())[proposal.m];
      mvl::apply_proposal(m, proposal);
      if (proposal.i == proposal.j && proposal.m >= twin->get_num_h()) mvl::recentre_drifted_trace(m);
    }
    EXPECT_EQ(rate, static_cast<double>(accepted) / static_cast<double>(kSweeps * steps_per_sweep));
    ASSERT_TRUE(exactly_equal(*dirac->get_matrices(), *twin->get_matrices()));
  }
  EXPECT_GT(crossings, 0);
  EXPECT_GT(rejected, 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReplayedMulticanonicalChain,
                         testing::Values(mvl::test::OperatorCase{1, 0, 3}, mvl::test::OperatorCase{1, 1, 2},
                                         mvl::test::OperatorCase{0, 2, 2}, mvl::test::OperatorCase{1, 3, 2}),
                         mvl::test::operator_case_name);

// The running Tr D^2 is recomputed every sweep and advanced by the priced
// changes; after a long call it is Tr D^2 of the matrices to rounding.
TEST(Multicanonical, RunningTraceD2IsTheTraceOfTheMatrices) {
  for (const auto& [p, q] : {std::pair{2, 0}, std::pair{0, 3}}) {
    SCOPED_TRACE("(" + std::to_string(p) + ", " + std::to_string(q) + ")");
    const auto dirac = random_operator(p, q, 6, 41u);
    const double start = dirac->trace_d2();
    mvl::Multicanonical sampler(zigzag_weight(0.25 * start, start / 8.0, -1.0, 3.0), {1.0, 0.2, 400}, 42u);
    EXPECT_TRUE(std::isnan(sampler.running_trace_d2()));
    sampler.update_dirac(*dirac);
    EXPECT_NEAR(sampler.running_trace_d2(), dirac->trace_d2(), kRelativeTraceTolerance * dirac->trace_d2());
  }
}

TEST(Multicanonical, StateCanBeReadAndReplaced) {
  mvl::Multicanonical sampler(kTable, {0.5, 0.2, 3}, 1u);
  EXPECT_EQ(sampler.weight().values(), kTable.values());
  sampler.set_weight(TabulatedWeight(0.0, 2.0, {1.0, 2.0, 0.0}, 0.0, 1.0));
  EXPECT_EQ(sampler.weight().values(), (std::vector<double>{1.0, 2.0, 0.0}));
  EXPECT_EQ(sampler.weight().t_high(), 2.0);
  sampler.set_settings({0.75, 0.125, 7});
  const mvl::MulticanonicalSettings settings = sampler.settings();
  EXPECT_EQ(settings.g_4, 0.75);
  EXPECT_EQ(settings.scale, 0.125);
  EXPECT_EQ(settings.num_steps, 7);
  EXPECT_EQ(settings.trajectory_steps, 0);
  sampler.set_settings({0.75, 0.125, 7, 12, 0.25});
  EXPECT_EQ(sampler.settings().trajectory_steps, 12);
  EXPECT_EQ(sampler.settings().jitter, 0.25);
}

struct BadSettings {
  const char* name;
  mvl::MulticanonicalSettings settings;
};

void PrintTo(const BadSettings& c, std::ostream* os) { *os << c.name; }

class RefusedSettings : public testing::TestWithParam<BadSettings> {};

TEST_P(RefusedSettings, ThrowAndChangeNothing) {
  EXPECT_THROW(mvl::Multicanonical(kTable, GetParam().settings, 1u), std::invalid_argument);
  mvl::Multicanonical sampler(kTable, {0.5, 0.2, 3}, 1u);
  EXPECT_THROW(sampler.set_settings(GetParam().settings), std::invalid_argument);
  EXPECT_EQ(sampler.settings().scale, 0.2);
  EXPECT_EQ(sampler.settings().trajectory_steps, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RefusedSettings,
    testing::Values(BadSettings{"NegativeTrajectorySteps", {0.5, 0.2, 3, -1, 0.0}},
                    BadSettings{"ZeroStepSize", {0.5, 0.0, 3, 10, 0.0}},
                    BadSettings{"NaNStepSize", {0.5, kNaN, 3, 10, 0.0}},
                    BadSettings{"JitterAboveOne", {0.5, 0.2, 3, 10, 1.5}},
                    BadSettings{"NegativeTrajectories", {0.5, 0.2, -1, 10, 0.0}}),
    [](const testing::TestParamInfo<BadSettings>& info) { return std::string(info.param.name); });

// Under a weight of slope g_2 everywhere the trajectories are those of
// HybridMonteCarlo(g_2, g_4): the same variates, forces and decisions. The
// energies differ by rounding only (W(T) is formed from a node, g_2 T
// directly), so the matrices agree to rounding, not bit for bit.
// The step of each case is chosen so that its trajectories are both accepted
// and rejected.
using TrajectoryCase = std::tuple<mvl::test::OperatorCase, double>;

class LinearWeightTrajectories : public testing::TestWithParam<TrajectoryCase> {};

TEST_P(LinearWeightTrajectories, AreTheHybridMonteCarloChain) {
  const auto [shape, kStep] = GetParam();
  const std::uint32_t seed = 500u + 10u * static_cast<std::uint32_t>(shape.p) + static_cast<std::uint32_t>(shape.q);
  const auto [dirac, twin] = twin_operators(shape, seed);
  constexpr double kJitter = 0.25;
  constexpr int kLeapfrogSteps = 8, kTrajectories = 4;
  mvl::Multicanonical multicanonical(linear_weight(Placement::across_chain),
                                     {kG4, kStep, kTrajectories, kLeapfrogSteps, kJitter}, seed + 1u);
  mvl::HybridMonteCarlo hmc(kG2, kG4, kStep, kLeapfrogSteps, kTrajectories, seed + 1u, kJitter);
  double accepted = 0.0;
  for (int call = 0; call < 10; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    const double rate = multicanonical.update_dirac(*dirac);
    ASSERT_EQ(rate, hmc.update_dirac(*twin));
    accepted += rate;
    for (int k = 0; k < dirac->get_num_matrices(); ++k) {
      const arma::cx_mat& ours = (*dirac->get_matrices())[k];
      ASSERT_LE(arma::abs(ours - (*twin->get_matrices())[k]).max(), kRelativeTraceTolerance * (1.0 + arma::abs(ours).max()));
    }
  }
  EXPECT_GT(accepted, 0.0);
  EXPECT_LT(accepted, 10.0);
}

// Omelyan steps and random trajectory lengths, replayed under a linear
// weight with the canonical gradient: per trajectory the step variate, the
// length variate (1 + floor(u (2 L - 1)) steps), the momenta, the Omelyan
// steps and the test, as hybrid_monte_carlo documents.
TEST(MulticanonicalTrajectories, RandomLengthsFollowTheDocumentedOrder) {
  const mvl::test::OperatorCase shape{1, 1, 3};
  const auto [dirac, twin] = twin_operators(shape, 811u);
  constexpr double kStep = 0.06, kJitter = 0.25;
  constexpr int kMeanSteps = 4, kTrajectories = 12;
  mvl::MulticanonicalSettings settings{kG4, kStep, kTrajectories, kMeanSteps, kJitter};
  settings.integrator = mvl::Integrator::omelyan;
  settings.random_lengths = true;
  mvl::Multicanonical sampler(linear_weight(Placement::across_chain), settings, 812u);
  const double rate = sampler.update_dirac(*dirac);

  mvl::GslRng rng(812u);
  mvl::ActionGradient gradient_of(*twin, kG2, kG4);
  const mvl::test::ReplayedTrajectories replay = mvl::test::replay_trajectories(
      rng, gradient_of, *twin, {kStep, kJitter, kMeanSteps, kTrajectories, mvl::Integrator::omelyan, true});
  EXPECT_EQ(rate, replay.accepted / static_cast<double>(kTrajectories));
  EXPECT_EQ(sampler.generator().uniform(), rng.uniform());
  for (int k = 0; k < dirac->get_num_matrices(); ++k) {
    const arma::cx_mat& ours = (*dirac->get_matrices())[k];
    EXPECT_LE(arma::abs(ours - (*twin->get_matrices())[k]).max(),
              kRelativeTraceTolerance * (1.0 + arma::abs(ours).max()));
  }
  const std::vector<int>& lengths = replay.lengths;
  EXPECT_GT(*std::max_element(lengths.begin(), lengths.end()), *std::min_element(lengths.begin(), lengths.end()));
  EXPECT_GE(*std::min_element(lengths.begin(), lengths.end()), 1);
  EXPECT_LE(*std::max_element(lengths.begin(), lengths.end()), 2 * kMeanSteps - 1);
}

// The gradient kept from call to call gives the trajectories bit for bit,
// through outside changes of the matrices, a new weight and new settings, each
// of which must discard it.
TEST(MulticanonicalTrajectories, KeptGradientGivesTheSameChainThroughOutsideChanges) {
  const mvl::test::OperatorCase shape{1, 3, 2};
  const auto [dirac, twin] = twin_operators(shape, 821u);
  const double start = dirac->trace_d2();
  mvl::MulticanonicalSettings settings{kG4, 0.02, 2, 5, 0.25};
  settings.integrator = mvl::Integrator::omelyan;
  const TabulatedWeight weight = zigzag_weight(0.5 * start, start / 12.0, -1.0, 0.5);
  mvl::Multicanonical kept(weight, settings, 822u, mvl::Pricing::kept);
  mvl::Multicanonical rebuilt(weight, settings, 822u);
  const auto outside_change = [&](int call, mvl::DiracOperator& target, mvl::Multicanonical& sampler) {
    if (call == 2) (*target.get_matrices())[3](1, 1) += 0.125;
    if (call == 4) sampler.set_weight(zigzag_weight(0.5 * start, start / 12.0, -1.0, 1.5));
    if (call == 6) {
      mvl::MulticanonicalSettings changed = sampler.settings();
      changed.g_4 = 0.5;
      sampler.set_settings(changed);
    }
  };
  double accepted = 0.0;
  for (int call = 0; call < 8; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    outside_change(call, *dirac, kept);
    outside_change(call, *twin, rebuilt);
    const double rate = kept.update_dirac(*dirac);
    ASSERT_EQ(rate, rebuilt.update_dirac(*twin));
    ASSERT_TRUE(exactly_equal(*dirac->get_matrices(), *twin->get_matrices()));
    accepted += rate;
  }
  EXPECT_GT(accepted, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, LinearWeightTrajectories,
                         testing::Values(TrajectoryCase{{1, 0, 4}, 0.08}, TrajectoryCase{{1, 1, 3}, 0.05},
                                         TrajectoryCase{{1, 3, 2}, 0.02}),
                         [](const testing::TestParamInfo<TrajectoryCase>& info) {
                           return mvl::test::operator_case_name({std::get<0>(info.param), info.index});
                         });

// With k flavours the trajectories run under W + g_4 Tr D^4 - k log |det' D|:
// under a linear weight, those of hybrid_monte_carlo on FermionPotential
// around the canonical gradient, from the same seed, to rounding (W(T) is
// formed from a node, g_2 T directly); on the inverse path and on the
// pseudo-inverse one of (0, 1).
class LinearWeightFermionTrajectories : public testing::TestWithParam<TrajectoryCase> {};

TEST_P(LinearWeightFermionTrajectories, AreTheFermionicHybridMonteCarloChain) {
  const auto [shape, kStep] = GetParam();
  const auto [dirac, twin] = twin_operators(shape, 910u);
  constexpr double kJitter = 0.25;
  constexpr int kLeapfrogSteps = 6, kTrajectories = 3, kFlavours = 2;
  mvl::Multicanonical multicanonical(linear_weight(Placement::across_chain),
                                     {kG4, kStep, kTrajectories, kLeapfrogSteps, kJitter}, 911u,
                                     mvl::Pricing::incremental, kFlavours);
  mvl::GslRng rng(911u);
  mvl::ActionGradient canonical(*twin, kG2, kG4);
  mvl::FermionPotential fermionic(canonical, *twin, kFlavours);
  const mvl::TrajectorySettings settings{kStep, kJitter, kLeapfrogSteps, kTrajectories};
  double accepted = 0.0;
  for (int call = 0; call < 6; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    mvl::TrajectoryCounters totals;
    const double rate = multicanonical.update_dirac(*dirac);
    ASSERT_EQ(rate, mvl::hybrid_monte_carlo(fermionic, rng, settings, *twin, totals));
    accepted += rate;
    for (int k = 0; k < dirac->get_num_matrices(); ++k) {
      const arma::cx_mat& ours = (*dirac->get_matrices())[k];
      ASSERT_LE(arma::abs(ours - (*twin->get_matrices())[k]).max(), kRelativeTraceTolerance * (1.0 + arma::abs(ours).max()));
    }
  }
  EXPECT_GT(accepted, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, LinearWeightFermionTrajectories,
                         testing::Values(TrajectoryCase{{1, 0, 3}, 0.05}, TrajectoryCase{{0, 1, 3}, 0.05},
                                         TrajectoryCase{{1, 3, 2}, 0.01}),
                         [](const testing::TestParamInfo<TrajectoryCase>& info) {
                           return mvl::test::operator_case_name({std::get<0>(info.param), info.index});
                         });

// With pseudofermions, under a weight of slope g_2 everywhere (dyadic nodes,
// so W' = g_2 exactly) and leapfrog steps of fixed count, the walker is the
// chain of PseudofermionHybridMonteCarlo(g_2, g_4, k) from the same seed, bit
// for bit: the same variates, fields, forces and solves; only W(T) and g_2 T
// differ by rounding, which no decision of these chains meets.
using PseudofermionCase = std::tuple<mvl::test::OperatorCase, double, int>;

class LinearWeightPseudofermionTrajectories : public testing::TestWithParam<PseudofermionCase> {};

TEST_P(LinearWeightPseudofermionTrajectories, AreThePseudofermionChainBitForBit) {
  const auto [shape, kStep, kFlavours] = GetParam();
  const auto [dirac, twin] = twin_operators(shape, 930u);
  constexpr double kJitter = 0.25, kForceTolerance = 1e-7, kActionTolerance = 1e-11;
  constexpr int kLeapfrogSteps = 6, kTrajectories = 3;
  mvl::Multicanonical multicanonical(linear_weight(Placement::across_chain),
                                     {kG4, kStep, kTrajectories, kLeapfrogSteps, kJitter}, 931u,
                                     mvl::Pricing::kept, kFlavours,
                                     {mvl::FermionMethod::pseudofermion, kForceTolerance, kActionTolerance});
  mvl::PseudofermionHybridMonteCarlo canonical(kG2, kG4, kStep, kLeapfrogSteps, kTrajectories, 931u, kJitter,
                                               kFlavours, kForceTolerance, kActionTolerance);
  double accepted = 0.0;
  for (int call = 0; call < 6; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    const double rate = multicanonical.update_dirac(*dirac);
    ASSERT_EQ(rate, canonical.update_dirac(*twin));
    ASSERT_TRUE(exactly_equal(*dirac->get_matrices(), *twin->get_matrices()));
    accepted += rate;
  }
  EXPECT_EQ(multicanonical.solves().force_iterations, canonical.force_iterations());
  EXPECT_EQ(multicanonical.solves().action_iterations, canonical.action_iterations());
  EXPECT_GT(multicanonical.solves().force_solves, 0);
  EXPECT_EQ(multicanonical.generator().uniform(), canonical.generator().uniform());
  // Both accepted and rejected trajectories were met.
  EXPECT_GT(accepted, 0.0);
  EXPECT_LT(accepted, 6.0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, LinearWeightPseudofermionTrajectories,
                         testing::Values(PseudofermionCase{{1, 3, 2}, 0.015, 2}, PseudofermionCase{{1, 1, 3}, 0.015, 2},
                                         PseudofermionCase{{2, 0, 3}, 0.05, 4}),
                         [](const testing::TestParamInfo<PseudofermionCase>& info) {
                           return mvl::test::operator_case_name({std::get<0>(info.param), info.index});
                         });

// Pseudofermions are refused for odd flavours and tolerances outside (0, 1)
// at construction, and for a type with sectors ((1, 0)) or with a structural
// kernel ((0, 2)) by update_dirac before any variate. The method and
// tolerances are part of the state; the default is the dense force. Without
// flavours the method changes nothing: the chain without fermions, bit for bit.
TEST(MulticanonicalPseudofermions, RefusalsAndState) {
  const mvl::MulticanonicalSettings settings{kG4, 0.01, 1, 4, 0.25};
  const auto pseudofermions = [](double force, double action) {
    return mvl::FermionSettings{mvl::FermionMethod::pseudofermion, force, action};
  };
  const auto build = [&](int flavours, const mvl::FermionSettings& fermions) {
    return mvl::Multicanonical(kTable, settings, 1u, mvl::Pricing::incremental, flavours, fermions);
  };
  EXPECT_THROW(build(1, pseudofermions(1e-7, 1e-11)), std::invalid_argument);
  EXPECT_THROW(build(2, pseudofermions(0.0, 1e-11)), std::invalid_argument);
  EXPECT_THROW(build(2, pseudofermions(1e-7, 1.0)), std::invalid_argument);
  EXPECT_THROW(build(2, pseudofermions(1e-7, kNaN)), std::invalid_argument);
  EXPECT_NO_THROW(build(1, {}));
  EXPECT_EQ(mvl::Multicanonical(kTable, settings, 1u).fermion_settings().method, mvl::FermionMethod::dense);
  const mvl::FermionSettings kept = build(2, pseudofermions(1e-6, 1e-12)).fermion_settings();
  EXPECT_EQ(kept.method, mvl::FermionMethod::pseudofermion);
  EXPECT_EQ(kept.force_tolerance, 1e-6);
  EXPECT_EQ(kept.action_tolerance, 1e-12);
  for (const mvl::test::OperatorCase shape : {mvl::test::OperatorCase{1, 0, 3}, mvl::test::OperatorCase{0, 2, 3}}) {
    SCOPED_TRACE(mvl::test::operator_case_name({shape, 0}));
    auto dirac = random_operator(shape.p, shape.q, shape.dim, 5u);
    const std::vector<arma::cx_mat> before = *dirac->get_matrices();
    mvl::Multicanonical sampler = build(2, pseudofermions(1e-7, 1e-11));
    EXPECT_THROW(sampler.update_dirac(*dirac), std::invalid_argument);
    EXPECT_TRUE(exactly_equal(*dirac->get_matrices(), before));
    EXPECT_EQ(sampler.generator().uniform(), mvl::GslRng(1u).uniform());
  }
  const auto [dirac, twin] = twin_operators({1, 3, 2}, 6u);
  mvl::Multicanonical bosonic = build(0, {});
  mvl::Multicanonical unused = build(0, pseudofermions(1e-7, 1e-11));
  for (int call = 0; call < 3; ++call) ASSERT_EQ(bosonic.update_dirac(*dirac), unused.update_dirac(*twin));
  EXPECT_TRUE(exactly_equal(*dirac->get_matrices(), *twin->get_matrices()));
}

// ---------------------------------------------------------------------------
// The scaling identity of the multicanonical ensemble: M -> (1 + e) M in
// Z = integral exp(-W(Tr D^2) - g_4 Tr D^4) dM, with K = n N^2 - n_L
// coordinates that carry the weight and W Lipschitz, gives
//   < 2 W'(Tr D^2) Tr D^2 + 4 g_4 Tr D^4 > = K,
// the Schwinger-Dyson identity with g_2 replaced by the local slope of W.
// With k flavours of pseudofermions |det D|^k scales by (1 + e)^(k rank D),
// rank D = d N^2 on the types without kernel, and the right side is
// K + k d N^2.

struct IdentityCase {
  int p, q, dim;
  double t_low, spacing, mean_slope, swing;
  bool eigenvalue_moves;    // a sweep of eigenvalue moves after every sweep
  int trajectory_steps = 0;  // Hybrid Monte Carlo with this many integrator steps (step 0.3 / steps), or sweeps
  mvl::Integrator integrator = mvl::Integrator::leapfrog;
  bool random_lengths = false;
  bool kept_products = false;
  int pseudofermion_flavours = 0;
};

void PrintTo(const IdentityCase& c, std::ostream* os) {
  *os << "(" << c.p << ", " << c.q << ") N=" << c.dim << (c.eigenvalue_moves ? " with eigenvalue moves" : "")
      << (c.trajectory_steps > 0 ? " by trajectories" : "")
      << (c.integrator == mvl::Integrator::omelyan ? " of Omelyan steps" : "")
      << (c.random_lengths ? " of random lengths" : "") << (c.kept_products ? " keeping products" : "")
      << (c.pseudofermion_flavours > 0 ? " with pseudofermions" : "");
}

class ScalingIdentity : public testing::TestWithParam<IdentityCase> {};

TEST_P(ScalingIdentity, Holds) {
  const IdentityCase& c = GetParam();
  constexpr double kQuartic = 1.0;
  constexpr int kMeasured = 40000;
  const TabulatedWeight weight = zigzag_weight(c.t_low, c.spacing, c.mean_slope, c.swing);
  mvl::DiracOperator dirac(c.p, c.q, c.dim);
  const double scale = c.trajectory_steps > 0 ? 0.3 / c.trajectory_steps : 0.3;
  mvl::Multicanonical sampler(weight, {kQuartic, scale, 1, c.trajectory_steps, 0.2, c.integrator, c.random_lengths},
                              2024u, c.kept_products ? mvl::Pricing::kept : mvl::Pricing::incremental,
                              c.pseudofermion_flavours, {mvl::FermionMethod::pseudofermion});
  const mvl::TabulatedTraceAction action = sampler.trace_action();
  std::vector<double> virial;
  double lowest = kInf, highest = -kInf;
  for (int sweep = -kMeasured / 10; sweep < kMeasured; ++sweep) {
    sampler.update_dirac(dirac);
    if (c.eigenvalue_moves) mvl::eigenvalue_sweeps(dirac, action, 1, sampler.generator());
    if (sweep < 0) continue;
    const double t2 = dirac.trace_d2();
    virial.push_back(2.0 * weight.slope_at(t2) * t2 + 4.0 * kQuartic * dirac.trace_d4());
    lowest = std::min(lowest, t2);
    highest = std::max(highest, t2);
  }
  const double side = static_cast<double>(dirac.get_gamma_dimension()) * c.dim * c.dim;  // rank D, no kernel
  const double k = static_cast<double>(dirac.get_num_matrices()) * c.dim * c.dim - dirac.get_num_l() +
                   c.pseudofermion_flavours * side;
  mvl::test::expect_within_sigmas(mvl::test::blocked_mean(virial), k, "<2 W' Tr D^2 + 4 g_4 Tr D^4>");
  // The chain went over several pieces of the weight.
  EXPECT_GT(highest - lowest, 4.0 * c.spacing);
}

// Tables over the bulk of Tr D^2 at the canonical coupling mean_slope.
INSTANTIATE_TEST_SUITE_P(Chains, ScalingIdentity,
                         testing::Values(IdentityCase{2, 0, 3, 4.0, 1.0, -1.0, 1.5, false},
                                         IdentityCase{1, 1, 3, 4.0, 1.0, -1.0, 1.5, false},
                                         IdentityCase{1, 0, 5, 20.0, 2.5, -3.5, 0.5, true},
                                         IdentityCase{2, 0, 3, 4.0, 1.0, -1.0, 1.5, false, 6},
                                         IdentityCase{1, 1, 3, 4.0, 1.0, -1.0, 1.5, false, 6},
                                         IdentityCase{1, 0, 5, 20.0, 2.5, -3.5, 0.5, true, 6},
                                         IdentityCase{1, 1, 3, 4.0, 1.0, -1.0, 1.5, false, 0,
                                                      mvl::Integrator::leapfrog, false, true},
                                         IdentityCase{2, 0, 3, 4.0, 1.0, -1.0, 1.5, false, 6,
                                                      mvl::Integrator::omelyan, false, true},
                                         IdentityCase{1, 1, 3, 4.0, 1.0, -1.0, 1.5, false, 6,
                                                      mvl::Integrator::leapfrog, true},
                                         IdentityCase{1, 0, 5, 20.0, 2.5, -3.5, 0.5, true, 6,
                                                      mvl::Integrator::omelyan, true},
                                         IdentityCase{1, 1, 3, 8.0, 1.0, -1.0, 1.5, false, 6,
                                                      mvl::Integrator::omelyan, true, true, 2}));

}  // namespace
