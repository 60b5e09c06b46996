// Checks of the pseudofermion term sum_f phi_f^H D^{-2} phi_f that
// PseudofermionPotential adds to a base potential: its value against dense
// solves, its force against central differences of the dense value along
// random Hermitian directions, and no fields against the base bit for bit.

#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "action/action_gradient.hpp"
#include "action/pseudofermion_potential.hpp"
#include "dirac/dirac_operator.hpp"
#include "dirac_test_support.hpp"
#include "montecarlo/fermion_determinant.hpp"
#include "operator_cases.hpp"
#include "random/gaussian_hermitian.hpp"
#include "random/gsl_rng.hpp"
#include "tolerances.hpp"

namespace {

using mvl::test::kPseudofermionSolveTolerance;
using mvl::test::kRelativeFermionForceTolerance;
using mvl::test::OperatorCase;

constexpr double kG2 = -0.8;
constexpr double kG4 = 0.6;
constexpr int kFields = 2;

// sum_f phi_f^H D^{-2} phi_f with D^2 dense.
double dense_field_action(const mvl::IDiracOperator& dirac, const arma::cx_mat& fields) {
  const arma::cx_mat d = dirac.build_dirac_matrix();
  return std::real(arma::cdot(fields, arma::solve(d * d, fields)));
}

std::vector<OperatorCase> cases_without_kernel() {
  std::vector<OperatorCase> cases;
  for (const OperatorCase& c : mvl::test::small_operator_cases({3}, 4)) {
    if (mvl::structural_kernel_dimension(c.p, c.q, c.dim) == 0) cases.push_back(c);
  }
  return cases;
}

class PseudofermionPotentialTest : public testing::TestWithParam<OperatorCase> {
 protected:
  void SetUp() override {
    const OperatorCase c = GetParam();
    dirac = std::make_unique<mvl::DiracOperator>(c.p, c.q, c.dim);
    mvl::GslRng rng(43 + c.dim + 5 * c.p + 11 * c.q);
    dirac->randomize(rng);
    base = std::make_unique<mvl::ActionGradient>(*dirac, kG2, kG4);
    potential = std::make_unique<mvl::PseudofermionPotential>(*base, *dirac, kPseudofermionSolveTolerance);
    const arma::uword side = dirac->build_dirac_matrix().n_rows;
    fields.set_size(side, kFields);
    for (arma::uword i = 0; i < fields.n_elem; ++i) fields(i) = arma::cx_double(rng.gaussian(1.0), rng.gaussian(1.0));
    potential->set_fields(fields);
  }
  std::unique_ptr<mvl::DiracOperator> dirac;
  std::unique_ptr<mvl::ActionGradient> base;
  std::unique_ptr<mvl::PseudofermionPotential> potential;
  arma::cx_mat fields;
};

// S = S_0 + phi^H D^{-2} phi from evaluate() and from field_action().
TEST_P(PseudofermionPotentialTest, ActionIsBasePlusDenseFieldAction) {
  std::vector<arma::cx_mat> gradient, base_gradient;
  const mvl::ActionTraces traces = potential->evaluate(*dirac->get_matrices(), gradient);
  const mvl::ActionTraces base_traces = base->evaluate(*dirac->get_matrices(), base_gradient);
  EXPECT_EQ(traces.trace_d2, base_traces.trace_d2);
  EXPECT_EQ(traces.trace_d4, base_traces.trace_d4);
  const double expected = dense_field_action(*dirac, fields);
  // Relative: |phi^H (x - x*)| <= |phi| |x*| kappa(D^2) r, far below 1e-6 here.
  EXPECT_NEAR(potential->action(traces) - base->action(base_traces), expected,
              kRelativeFermionForceTolerance * expected);
  EXPECT_NEAR(potential->field_action(kPseudofermionSolveTolerance), expected, kRelativeFermionForceTolerance * expected);
}

// tr(G_m H) of the pseudofermion part of the gradient against the central
// difference of the dense field action along a random Hermitian H (traceless
// for L-type matrices), on every matrix.
TEST_P(PseudofermionPotentialTest, ForceMatchesCentralDifferencesOfFieldAction) {
  const OperatorCase c = GetParam();
  std::vector<arma::cx_mat> gradient, base_gradient;
  potential->evaluate(*dirac->get_matrices(), gradient);
  base->evaluate(*dirac->get_matrices(), base_gradient);
  mvl::GslRng rng(83);
  constexpr double kStep = 1e-5;
  std::vector<arma::cx_mat>& matrices = *dirac->get_matrices();
  for (int m = 0; m < dirac->get_num_matrices(); ++m) {
    arma::cx_mat h(c.dim, c.dim);
    mvl::fill_gaussian_hermitian(rng, h);
    if (m >= dirac->get_num_h()) h.diag() -= std::real(arma::trace(h)) / c.dim;
    const arma::cx_mat kept = matrices[m];
    matrices[m] = kept + kStep * h;
    const double plus = dense_field_action(*dirac, fields);
    matrices[m] = kept - kStep * h;
    const double minus = dense_field_action(*dirac, fields);
    matrices[m] = kept;
    const double expected = (plus - minus) / (2.0 * kStep);
    const double from_force = std::real(arma::cdot(gradient[m] - base_gradient[m], h));
    EXPECT_NEAR(from_force, expected, kRelativeFermionForceTolerance * (1.0 + std::abs(expected))) << "matrix " << m;
    EXPECT_TRUE(mvl::test::exactly_self_adjoint(gradient[m])) << "matrix " << m;
    if (m >= dirac->get_num_h()) {
      EXPECT_NEAR(std::real(arma::trace(gradient[m])), 0.0, 1e-10);
    }
  }
}

TEST_P(PseudofermionPotentialTest, NoFieldsIsTheBaseBitForBit) {
  potential->set_fields(arma::cx_mat());
  std::vector<arma::cx_mat> gradient, base_gradient;
  const mvl::ActionTraces traces = potential->evaluate(*dirac->get_matrices(), gradient);
  const mvl::ActionTraces base_traces = base->evaluate(*dirac->get_matrices(), base_gradient);
  EXPECT_EQ(potential->action(traces), base->action(base_traces));
  EXPECT_TRUE(mvl::test::exactly_equal(gradient, base_gradient));
}

INSTANTIATE_TEST_SUITE_P(TypesWithoutKernel, PseudofermionPotentialTest, testing::ValuesIn(cases_without_kernel()),
                         mvl::test::operator_case_name);

// At M = 0 (D = 0) the solve fails: the term is +infinity and the force the base's.
TEST(PseudofermionPotentialZero, ZeroOfTheDeterminantIsInfiniteActionWithTheBaseForce) {
  mvl::DiracOperator dirac(1, 1, 3);
  for (arma::cx_mat& m : *dirac.get_matrices()) m.zeros();
  mvl::ActionGradient base(dirac, kG2, kG4);
  mvl::PseudofermionPotential potential(base, dirac, kPseudofermionSolveTolerance);
  potential.set_fields(arma::cx_mat(dirac.build_dirac_matrix().n_rows, 1, arma::fill::ones));
  std::vector<arma::cx_mat> gradient, base_gradient;
  const mvl::ActionTraces traces = potential.evaluate(*dirac.get_matrices(), gradient);
  base.evaluate(*dirac.get_matrices(), base_gradient);
  EXPECT_EQ(potential.action(traces), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(mvl::test::exactly_equal(gradient, base_gradient));
}

TEST(PseudofermionPotentialKernel, TypesWithStructuralKernelAreRefused) {
  mvl::DiracOperator dirac(0, 1, 3);
  mvl::ActionGradient base(dirac, kG2, kG4);
  EXPECT_THROW(mvl::PseudofermionPotential(base, dirac, 1e-8), std::invalid_argument);
}

}  // namespace
