// Checks of the fermion term -k log |det' D| that FermionPotential adds to a
// base potential: its value against dense determinants (LU) or the spectrum
// without the kernel, its force against central differences of log |det' D|
// along random Hermitian directions, and k = 0 against the base bit for bit.

#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "action/action_gradient.hpp"
#include "action/fermion_potential.hpp"
#include "dirac/dirac_operator.hpp"
#include "dirac_test_support.hpp"
#include "montecarlo/fermion_determinant.hpp"
#include "operator_cases.hpp"
#include "random/gaussian_hermitian.hpp"
#include "random/gsl_rng.hpp"
#include "tolerances.hpp"

namespace {

using mvl::test::kAbsoluteLogDeterminantTolerance;
using mvl::test::kRelativeFermionForceTolerance;
using mvl::test::OperatorCase;

constexpr double kG2 = -0.8;
constexpr double kG4 = 0.6;
constexpr int kFlavours = 3;

// log |det' D| of the operator's own Dirac matrix: by LU without a kernel,
// else from its spectrum without the kernel.
double dense_log_abs_det(const mvl::IDiracOperator& dirac) {
  const auto [p, q] = dirac.get_type();
  if (mvl::structural_kernel_dimension(p, q, dirac.get_matrix_dimension()) > 0) {
    return mvl::log_abs_reduced_determinant(dirac);
  }
  arma::cx_double value;
  double sign = 0.0;
  arma::log_det(value, sign, dirac.build_dirac_matrix());
  return value.real();
}

class FermionPotentialTest : public testing::TestWithParam<OperatorCase> {
 protected:
  void SetUp() override {
    const OperatorCase c = GetParam();
    dirac = std::make_unique<mvl::DiracOperator>(c.p, c.q, c.dim);
    mvl::GslRng rng(29 + c.dim);
    dirac->randomize(rng);
    base = std::make_unique<mvl::ActionGradient>(*dirac, kG2, kG4);
    fermion = std::make_unique<mvl::FermionPotential>(*base, *dirac, kFlavours);
  }
  std::unique_ptr<mvl::DiracOperator> dirac;
  std::unique_ptr<mvl::ActionGradient> base;
  std::unique_ptr<mvl::FermionPotential> fermion;
};

// S = S_0 - k log |det' D| at random configurations, S_0 from the base.
TEST_P(FermionPotentialTest, ActionIsBaseMinusFlavoursTimesDenseLogDeterminant) {
  std::vector<arma::cx_mat> gradient, base_gradient;
  const mvl::ActionTraces traces = fermion->evaluate(*dirac->get_matrices(), gradient);
  const mvl::ActionTraces base_traces = base->evaluate(*dirac->get_matrices(), base_gradient);
  EXPECT_EQ(traces.trace_d2, base_traces.trace_d2);
  EXPECT_EQ(traces.trace_d4, base_traces.trace_d4);
  const double expected = base->action(base_traces) - kFlavours * dense_log_abs_det(*dirac);
  EXPECT_NEAR(fermion->action(traces), expected, kFlavours * kAbsoluteLogDeterminantTolerance);
}

// tr(G_m H) of the fermion part of the gradient against the central
// difference of -k log |det' D| along H, for a random Hermitian H (traceless
// for L-type matrices), on every matrix. The step 1e-5 leaves a truncation of
// order 1e-10 relative to the derivative, for unit-scale matrices away from
// the zeros of det' D.
TEST_P(FermionPotentialTest, ForceMatchesCentralDifferencesOfLogDeterminant) {
  const OperatorCase c = GetParam();
  std::vector<arma::cx_mat> gradient, base_gradient;
  fermion->evaluate(*dirac->get_matrices(), gradient);
  base->evaluate(*dirac->get_matrices(), base_gradient);
  mvl::GslRng rng(71);
  constexpr double kStep = 1e-5;
  std::vector<arma::cx_mat>& matrices = *dirac->get_matrices();
  for (int m = 0; m < dirac->get_num_matrices(); ++m) {
    arma::cx_mat h(c.dim, c.dim);
    mvl::fill_gaussian_hermitian(rng, h);
    if (m >= dirac->get_num_h()) h.diag() -= std::real(arma::trace(h)) / c.dim;
    const arma::cx_mat kept = matrices[m];
    matrices[m] = kept + kStep * h;
    const double plus = dense_log_abs_det(*dirac);
    matrices[m] = kept - kStep * h;
    const double minus = dense_log_abs_det(*dirac);
    matrices[m] = kept;
    const double expected = -kFlavours * (plus - minus) / (2.0 * kStep);
    const double from_force = std::real(arma::cdot(gradient[m] - base_gradient[m], h));
    EXPECT_NEAR(from_force, expected, kRelativeFermionForceTolerance * (1.0 + std::abs(expected))) << "matrix " << m;
    EXPECT_TRUE(mvl::test::exactly_self_adjoint(gradient[m])) << "matrix " << m;
    if (m >= dirac->get_num_h()) {
      EXPECT_NEAR(std::real(arma::trace(gradient[m])), 0.0, 1e-10);
    }
  }
}

TEST_P(FermionPotentialTest, NoFlavoursIsTheBaseBitForBit) {
  mvl::FermionPotential none(*base, *dirac, 0);
  std::vector<arma::cx_mat> gradient, base_gradient;
  const mvl::ActionTraces traces = none.evaluate(*dirac->get_matrices(), gradient);
  const mvl::ActionTraces base_traces = base->evaluate(*dirac->get_matrices(), base_gradient);
  EXPECT_EQ(none.action(traces), base->action(base_traces));
  EXPECT_TRUE(mvl::test::exactly_equal(gradient, base_gradient));
}

INSTANTIATE_TEST_SUITE_P(TypesUpToMode4, FermionPotentialTest,
                         testing::ValuesIn(mvl::test::small_operator_cases({3}, 4)), mvl::test::operator_case_name);

// At M = 0 (D = 0) the term is +infinity and the force the base's.
TEST(FermionPotentialZero, ZeroOfTheDeterminantIsInfiniteActionWithTheBaseForce) {
  mvl::DiracOperator dirac(1, 1, 3);
  for (arma::cx_mat& m : *dirac.get_matrices()) m.zeros();
  mvl::ActionGradient base(dirac, kG2, kG4);
  mvl::FermionPotential fermion(base, dirac, 2);
  std::vector<arma::cx_mat> gradient, base_gradient;
  const mvl::ActionTraces traces = fermion.evaluate(*dirac.get_matrices(), gradient);
  base.evaluate(*dirac.get_matrices(), base_gradient);
  EXPECT_EQ(fermion.action(traces), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(mvl::test::exactly_equal(gradient, base_gradient));
}

}  // namespace
