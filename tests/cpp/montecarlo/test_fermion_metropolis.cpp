// Tests of the fermion weight: the structural kernel of D against counted
// zero eigenvalues, the determinant ratios of single-entry changes and the
// kept inverse against dense recomputation, and the sampler with k = 0
// against Metropolis.

#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include "dirac/dirac_operator.hpp"
#include "montecarlo/fermion_determinant.hpp"
#include "montecarlo/fermion_metropolis.hpp"
#include "montecarlo/metropolis.hpp"
#include "operator_cases.hpp"
#include "random/gsl_rng.hpp"
#include "tolerances.hpp"

namespace {

using mvl::test::kAbsoluteLogDeterminantTolerance;
using mvl::test::OperatorCase;

// log |det D| and the sign of det D of the dense matrix, by LU; D is Hermitian,
// so det D is real.
std::pair<double, double> dense_log_det(const mvl::IDiracOperator& dirac) {
  arma::cx_double value;
  double sign = 0.0;
  arma::log_det(value, sign, dirac.build_dirac_matrix());
  // log_det returns log|det| in value.real(), and the phase (0 or pi) in value.imag().
  const double phase_sign = std::cos(value.imag()) * (sign == 0.0 ? 1.0 : sign);
  return {value.real(), phase_sign > 0 ? 1.0 : -1.0};
}

int zero_eigenvalues(const mvl::IDiracOperator& dirac) {
  const arma::vec spectrum = arma::abs(dirac.get_eigenvalues());
  return static_cast<int>(arma::accu(spectrum < 1e-9 * spectrum.max()));
}

class KernelTest : public testing::TestWithParam<OperatorCase> {};

TEST_P(KernelTest, StructuralKernelIsTheCountOfZeroEigenvaluesAtRandomConfigurations) {
  const OperatorCase c = GetParam();
  mvl::DiracOperator dirac(c.p, c.q, c.dim);
  mvl::GslRng rng(11 + 7 * c.dim);
  for (int draw = 0; draw < 3; ++draw) {
    dirac.randomize(rng);
    EXPECT_EQ(zero_eigenvalues(dirac), mvl::structural_kernel_dimension(c.p, c.q, c.dim)) << "draw " << draw;
  }
}

INSTANTIATE_TEST_SUITE_P(TypesUpToMode4, KernelTest, testing::ValuesIn(mvl::test::small_operator_cases({2, 3, 4}, 4)),
                         mvl::test::operator_case_name);

class RatioTest : public testing::TestWithParam<OperatorCase> {};

// Random proposals, about half of them accepted: every ratio against the
// dense log-determinants (on the types without kernel) or the spectra, the
// operator untouched by log_ratio, and the kept inverse against a fresh one.
TEST_P(RatioTest, RatiosAndKeptInverseMatchDenseRecomputation) {
  const OperatorCase c = GetParam();
  mvl::DiracOperator dirac(c.p, c.q, c.dim);
  mvl::GslRng rng(5);
  dirac.randomize(rng);
  const bool kernel = mvl::structural_kernel_dimension(c.p, c.q, c.dim) > 0;
  const auto log_det = [&]() {
    return kernel ? std::pair<double, double>{mvl::log_abs_reduced_determinant(dirac), 0.0} : dense_log_det(dirac);
  };
  mvl::FermionDeterminant fermion(dirac);
  ASSERT_TRUE(fermion.in_support());
  int accepted = 0;
  for (int step = 0; step < 40; ++step) {
    const mvl::Proposal proposal = mvl::draw_proposal(rng, dirac.get_num_matrices(), c.dim, 0.7);
    const auto before = log_det();
    const std::vector<arma::cx_mat> kept = *dirac.get_matrices();
    const double ratio = fermion.log_ratio(dirac, proposal);
    for (std::size_t k = 0; k < kept.size(); ++k) {
      ASSERT_TRUE(arma::all(arma::vectorise(kept[k] == (*dirac.get_matrices())[k]))) << "log_ratio changed M_" << k;
    }
    mvl::apply_proposal((*dirac.get_matrices())[proposal.m], proposal);
    const auto after = log_det();
    EXPECT_NEAR(ratio, after.first - before.first, kAbsoluteLogDeterminantTolerance) << "step " << step;
    if (!kernel) {
      EXPECT_EQ(fermion.ratio_sign(), after.second * before.second) << "step " << step;
    }
    if (rng.uniform() < 0.5) {
      fermion.accept();
      ++accepted;
    } else {
      *dirac.get_matrices() = kept;
    }
  }
  EXPECT_GT(accepted, 10);
  if (!kernel) {
    const arma::cx_mat fresh = arma::inv(dirac.build_dirac_matrix());
    EXPECT_LT(arma::abs(fermion.inverse() - fresh).max(), kAbsoluteLogDeterminantTolerance * arma::abs(fresh).max());
  }
}

INSTANTIATE_TEST_SUITE_P(Types, RatioTest,
                         testing::Values(OperatorCase{1, 0, 4}, OperatorCase{0, 1, 4}, OperatorCase{2, 0, 3},
                                         OperatorCase{0, 2, 3}, OperatorCase{2, 1, 3}, OperatorCase{0, 3, 3},
                                         OperatorCase{1, 3, 3}),
                         mvl::test::operator_case_name);

// Without flavours the sampler is Metropolis: the same operator, bit for bit.
TEST(FermionMetropolisTest, NoFlavoursGiveTheMetropolisChain) {
  mvl::DiracOperator plain(1, 3, 3), fermionic(1, 3, 3);
  mvl::Metropolis metropolis(-2.5, 1.0, 0.3, 3, 17);
  mvl::FermionMetropolis sampler(-2.5, 1.0, 0.3, 3, 17, 0);
  EXPECT_EQ(metropolis.update_dirac(plain), sampler.update_dirac(fermionic));
  for (int k = 0; k < plain.get_num_matrices(); ++k) {
    EXPECT_TRUE(arma::all(arma::vectorise((*plain.get_matrices())[k] == (*fermionic.get_matrices())[k]))) << k;
  }
}

// From M_k = 0, where D = 0, the chain enters the support and never leaves
// it; with flavours the chain differs from Metropolis.
TEST(FermionMetropolisTest, ChainFromAZeroEntersTheSupportAndStays) {
  mvl::DiracOperator dirac(1, 3, 3), plain(1, 3, 3);
  for (arma::cx_mat& m : *dirac.get_matrices()) m.zeros();
  *plain.get_matrices() = *dirac.get_matrices();
  EXPECT_FALSE(mvl::FermionDeterminant(dirac).in_support());
  mvl::FermionMetropolis sampler(-2.5, 1.0, 0.3, 1, 3, 2);
  mvl::Metropolis metropolis(-2.5, 1.0, 0.3, 1, 3);
  bool entered = false;
  for (int call = 0; call < 20; ++call) {
    sampler.update_dirac(dirac);
    metropolis.update_dirac(plain);
    const bool inside = std::isfinite(mvl::log_abs_reduced_determinant(dirac));
    EXPECT_TRUE(inside || !entered) << "left the support at call " << call;
    entered = entered || inside;
  }
  EXPECT_TRUE(entered);
  EXPECT_FALSE(arma::approx_equal((*dirac.get_matrices())[0], (*plain.get_matrices())[0], "absdiff", 0.0));
}

TEST(FermionMetropolisTest, RefusesNegativeFlavours) {
  EXPECT_THROW(mvl::FermionMetropolis(-2.5, 1.0, 0.3, 1, 3, -1), std::invalid_argument);
}

}  // namespace
