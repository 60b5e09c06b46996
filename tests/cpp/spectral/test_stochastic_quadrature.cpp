#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <memory>

#include "dirac/dirac_operator.hpp"
#include "operator_cases.hpp"
#include "random/gsl_rng.hpp"
#include "spectral/chebyshev_moments.hpp"
#include "spectral/heat_kernel_quadrature.hpp"
#include "spectral/lanczos.hpp"
#include "spectral/matrix_free_dirac.hpp"
#include "tolerances.hpp"

namespace {

using mvl::DiracOperator;
using mvl::MatrixFreeDirac;
using mvl::test::OperatorCase;

std::unique_ptr<DiracOperator> random_operator(const OperatorCase& c) {
  auto dirac = std::make_unique<DiracOperator>(c.p, c.q, c.dim);
  mvl::GslRng rng(static_cast<unsigned>(1000 + 100 * c.p + 10 * c.q + c.dim));
  dirac->randomize(rng);
  return dirac;
}

// z^H D^(2r) e^(-t D^2) z for r = 0, 1, 2 (rows) from the eigen-decomposition of the dense D.
arma::mat exact_heat_kernel_sums(const DiracOperator& dirac, const arma::cx_vec& z, const arma::vec& t) {
  arma::vec values;
  arma::cx_mat vectors;
  arma::eig_sym(values, vectors, dirac.build_dirac_matrix());
  const arma::vec lam2 = arma::square(values);
  const arma::vec overlap = arma::square(arma::abs(vectors.t() * z));
  arma::mat sums(3, t.n_elem);
  for (arma::uword j = 0; j < t.n_elem; ++j) {
    const arma::vec weights = overlap % arma::exp(-t(j) * lam2);
    sums(0, j) = arma::sum(weights);
    sums(1, j) = arma::dot(weights, lam2);
    sums(2, j) = arma::dot(weights, arma::square(lam2));
  }
  return sums;
}

// Scales from 1/lambda_max^2 to 1/lambda_min^2 of the operator and beyond.
arma::vec plateau_grid(const DiracOperator& dirac) {
  const arma::vec lam2 = arma::square(dirac.get_eigenvalues());
  const arma::vec nonzero = lam2.elem(arma::find(lam2 > 1e-12 * lam2.max()));
  return arma::logspace(std::log10(0.1 / lam2.max()), std::log10(10.0 / nonzero.min()), 12);
}

class HeatKernelQuadrature : public ::testing::TestWithParam<OperatorCase> {};

// For e^(-t x), whose even derivatives are positive and odd ones negative,
// the Gauss rule bounds z^H e^(-t A) z from below and the Gauss-Radau rule
// with a node at or below lambda_min(A) from above, for every number of steps.
TEST_P(HeatKernelQuadrature, GaussAndRadauBracketTheExactValue) {
  const auto dirac = random_operator(GetParam());
  const MatrixFreeDirac matrix_free(*dirac);
  arma::arma_rng::set_seed(5);
  const arma::cx_vec z = arma::randn<arma::cx_vec>(matrix_free.dimension());
  const arma::vec t = plateau_grid(*dirac);
  const arma::rowvec exact = exact_heat_kernel_sums(*dirac, arma::normalise(z), t).row(0);
  const mvl::BlockOperator squared = [&](const arma::cx_mat& v) { return matrix_free.apply_squared(v); };
  for (int steps : {2, 4, 8}) {
    const mvl::LanczosTridiagonal run = mvl::block_lanczos(squared, z, steps, nullptr)[0];
    const arma::rowvec low = mvl::heat_kernel_moments(mvl::gauss_rule(run), t).row(0);
    const arma::rowvec high = mvl::heat_kernel_moments(mvl::gauss_radau_rule(run, 0.0), t).row(0);
    for (arma::uword j = 0; j < t.n_elem; ++j) {
      const double slack = 1e-12 * exact(j);
      EXPECT_LE(low(j), exact(j) + slack) << steps << " steps, t = " << t(j);
      EXPECT_GE(high(j), exact(j) - slack) << steps << " steps, t = " << t(j);
    }
  }
}

// With the unit vectors as probes Hutchinson's sum is the trace itself, and
// on these small spaces every run exhausts its Krylov space, so K, -K' and
// K'' are exact up to rounding; the extreme Ritz values are extreme
// eigenvalues of D^2.
TEST_P(HeatKernelQuadrature, UnitProbesGiveTheExactTraces) {
  const auto dirac = random_operator(GetParam());
  const arma::uword side = MatrixFreeDirac(*dirac).dimension();
  const arma::vec t = plateau_grid(*dirac);
  const arma::cx_mat units = arma::eye<arma::cx_mat>(side, side);
  const mvl::HeatKernelProbeValues values = mvl::heat_kernel_probe_values(*dirac, units, t, 0.0, 1000);
  arma::mat exact(3, t.n_elem, arma::fill::zeros);
  for (arma::uword i = 0; i < side; ++i) exact += exact_heat_kernel_sums(*dirac, units.col(i), t);
  const arma::mat gauss = arma::sum(values.gauss, 2), radau = arma::sum(values.radau, 2);
  EXPECT_LE(arma::abs(gauss / exact - 1.0).max(), mvl::test::kRelativeQuadratureTolerance);
  EXPECT_LE(arma::abs(radau / exact - 1.0).max(), mvl::test::kRelativeQuadratureTolerance);
  const arma::vec lam2 = arma::square(dirac->get_eigenvalues());
  const arma::vec nonzero = lam2.elem(arma::find(lam2 > mvl::kZeroRitzRelative * lam2.max()));
  EXPECT_NEAR(values.highest.max(), lam2.max(), mvl::test::kRelativeQuadratureTolerance * lam2.max());
  EXPECT_NEAR(values.lowest_nonzero.min(), nonzero.min(), mvl::test::kRelativeQuadratureTolerance * lam2.max());
}

INSTANTIATE_TEST_SUITE_P(SmallTypes, HeatKernelQuadrature,
                         ::testing::Values(OperatorCase{1, 0, 4}, OperatorCase{0, 1, 4}, OperatorCase{0, 2, 3},
                                           OperatorCase{1, 1, 3}, OperatorCase{2, 1, 3}, OperatorCase{1, 3, 3}),
                         mvl::test::operator_case_name);

// A run stops once its rule says so; a stop rule that always agrees ends every run at the first check.
TEST(BlockLanczos, StopsWhereTheRuleSays) {
  const auto dirac = random_operator({1, 3, 4});
  const MatrixFreeDirac matrix_free(*dirac);
  arma::arma_rng::set_seed(9);
  const arma::cx_mat starts = arma::randn<arma::cx_mat>(matrix_free.dimension(), 3);
  const mvl::BlockOperator apply = [&](const arma::cx_mat& v) { return matrix_free.apply(v); };
  for (const mvl::LanczosTridiagonal& run :
       mvl::block_lanczos(apply, starts, 50, [](const mvl::LanczosTridiagonal&) { return true; }, 6)) {
    EXPECT_EQ(run.steps(), 6U);
  }
}

// z^H T_n(H) z = sum_i |<v_i, z>|^2 cos(n arccos h_i), h_i the rescaled eigenvalues.
TEST(ChebyshevMoments, MatchTheEigenDecomposition) {
  for (const OperatorCase& c : {OperatorCase{1, 0, 5}, OperatorCase{2, 0, 4}, OperatorCase{1, 2, 3}}) {
    const auto dirac = random_operator(c);
    arma::vec values;
    arma::cx_mat vectors;
    arma::eig_sym(values, vectors, dirac->build_dirac_matrix());
    const double center = 0.5 * (values.max() + values.min()) + 0.1;
    const double half_width = 1.05 * (values.max() - values.min()) / 2.0 + 0.1;
    arma::arma_rng::set_seed(3);
    const arma::cx_mat probes = arma::randn<arma::cx_mat>(values.n_elem, 2);
    const int count = 63;
    const arma::mat moments = mvl::chebyshev_moments(*dirac, probes, center, half_width, count);
    const arma::vec angles = arma::acos((values - center) / half_width);
    for (arma::uword p = 0; p < probes.n_cols; ++p) {
      const arma::vec overlap = arma::square(arma::abs(vectors.t() * probes.col(p)));
      for (int n = 0; n < count; ++n) {
        const double exact = arma::dot(overlap, arma::cos(static_cast<double>(n) * angles));
        EXPECT_NEAR(moments(n, p), exact, mvl::test::kRelativeChebyshevTolerance * arma::sum(overlap))
            << "n = " << n << " for (" << c.p << ", " << c.q << ")";
      }
    }
  }
}

}  // namespace
