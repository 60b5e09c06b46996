#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <limits>
#include <vector>

#include "action/action.hpp"
#include "dirac/dirac_operator.hpp"
#include "random/gsl_rng.hpp"
#include "tolerances.hpp"

namespace {

using mvl::Action;
using mvl::DiracOperator;

// S through the interfaces, as the sampler sees it.
double action_of(const mvl::IAction& action, const mvl::IDiracOperator& dirac) { return action.calculate_s(dirac); }

class ActionOnRandomOperator : public ::testing::Test {
 protected:
  void SetUp() override {
    mvl::GslRng rng(2718);
    dirac.randomize(rng);
  }
  DiracOperator dirac{1, 3, 3};
};

TEST_F(ActionOnRandomOperator, UnitCouplingsPickOutEachTrace) {
  EXPECT_EQ(action_of(Action(1.0, 0.0), dirac), dirac.trace_d2());
  EXPECT_EQ(action_of(Action(0.0, 1.0), dirac), dirac.trace_d4());
}

TEST_F(ActionOnRandomOperator, CombinesBothTracesWithTheCouplings) {
  const double t2 = dirac.trace_d2(), t4 = dirac.trace_d4();
  // Against the explicit matrix: S is the sum of g_2 x^2 + g_4 x^4 over the spectrum.
  const arma::vec lambda = dirac.get_eigenvalues();
  for (const auto& [g2, g4] : std::vector<std::pair<double, double>>{{-2.5, 1.0}, {3.0, 0.25}, {0.0, 0.0}, {-1.0, -0.5}}) {
    SCOPED_TRACE(std::to_string(g2) + ", " + std::to_string(g4));
    const Action action(g2, g4);
    const double s = action_of(action, dirac);
    EXPECT_DOUBLE_EQ(s, g2 * t2 + g4 * t4);
    const double spectral = arma::accu(g2 * arma::square(lambda) + g4 * arma::square(arma::square(lambda)));
    // Relative, against the scale of the two terms (S itself may nearly cancel).
    const double scale = std::abs(g2 * t2) + std::abs(g4 * t4);
    EXPECT_NEAR(s, spectral, mvl::test::kRelativeTraceTolerance * scale);
    EXPECT_EQ(action_of(action, dirac), s);  // no state: same operator, same value
  }
}

TEST_F(ActionOnRandomOperator, SetParamsReplacesBothCouplings) {
  Action action(1.0, 2.0);
  EXPECT_EQ(action.get_g2(), 1.0);
  EXPECT_EQ(action.get_g4(), 2.0);
  const double before = action.calculate_s(dirac);
  action.set_params(-0.5, 0.125);
  EXPECT_EQ(action.get_g2(), -0.5);
  EXPECT_EQ(action.get_g4(), 0.125);
  const double after = action.calculate_s(dirac);
  EXPECT_DOUBLE_EQ(after, -0.5 * dirac.trace_d2() + 0.125 * dirac.trace_d4());
  EXPECT_NE(after, before);
}

// The action reads the operator's current matrices on every call.
TEST_F(ActionOnRandomOperator, FollowsChangesOfTheMatrices) {
  const Action action(-2.0, 1.0);
  const double before = action.calculate_s(dirac);
  std::vector<arma::cx_mat>& mats = *dirac.get_matrices();
  mats[0](1, 2) += arma::cx_double(0.5, 0.25);
  mats[0](2, 1) = std::conj(mats[0](1, 2));
  const double after = action.calculate_s(dirac);
  EXPECT_NE(after, before);
  EXPECT_DOUBLE_EQ(after, -2.0 * dirac.trace_d2() + dirac.trace_d4());
}

TEST(Action, FreshOperators) {
  for (int dim : {1, 2, 5}) {
    const double n2 = static_cast<double>(dim) * dim;
    // (0, 1): D = 0.
    const DiracOperator zero(0, 1, dim);
    // (1, 0): D = 2 I of side N^2.
    const DiracOperator twice_identity(1, 0, dim);
    for (const auto& [g2, g4] : std::vector<std::pair<double, double>>{{1.0, 1.0}, {-2.5, 1.0}, {0.0, -3.0}}) {
      const Action action(g2, g4);
      EXPECT_EQ(action.calculate_s(zero), 0.0);
      EXPECT_DOUBLE_EQ(action.calculate_s(twice_identity), 4.0 * n2 * g2 + 16.0 * n2 * g4);
    }
  }
}

// No checks of its own: non-finite values propagate by plain arithmetic.
TEST(Action, NonFiniteValuesPropagate) {
  const DiracOperator dirac(1, 0, 2);
  EXPECT_TRUE(std::isinf(Action(std::numeric_limits<double>::infinity(), 0.0).calculate_s(dirac)));
  DiracOperator broken(1, 0, 1);
  (*broken.get_matrices())[0](0, 0) = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(Action(0.0, 1.0).calculate_s(broken)));  // 0 * inf + 1 * inf
}

}  // namespace
