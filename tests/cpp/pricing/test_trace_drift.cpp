// Tests of the recentring of drifted L-type traces: the rule itself on single
// matrices, and a sampler run whose L-type matrix starts far off centre.

#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>

#include "dirac/dirac_operator.hpp"
#include "montecarlo/metropolis.hpp"
#include "pricing/trace_drift.hpp"
#include "random/gsl_rng.hpp"
#include "tolerances.hpp"

namespace {

using mvl::test::kRelativeTraceTolerance;

arma::cx_mat gaussian_hermitian(int side, std::uint32_t seed) {
  mvl::GslRng rng(seed);
  arma::cx_mat m(side, side);
  for (int c = 0; c < side; ++c) {
    for (int r = 0; r < c; ++r) {
      m(r, c) = arma::cx_double(rng.gaussian(1.0), rng.gaussian(1.0));
      m(c, r) = std::conj(m(r, c));
    }
    m(c, c) = rng.gaussian(1.0);
  }
  return m;
}

struct Shift {
  double per_entry;   // the multiple of the identity added
  bool recentred;     // whether the rule must remove it
};

class TraceDrift : public ::testing::TestWithParam<Shift> {};

TEST_P(TraceDrift, RemovesTheTraceOnlyPastTheLimit) {
  const arma::cx_mat base = gaussian_hermitian(5, 3);
  arma::cx_mat shifted = base + GetParam().per_entry * arma::eye<arma::cx_mat>(5, 5);
  const arma::cx_mat before = shifted;
  EXPECT_EQ(mvl::recentre_drifted_trace(shifted), GetParam().recentred);
  if (!GetParam().recentred) {
    EXPECT_TRUE(arma::approx_equal(shifted, before, "absdiff", 0.0));  // untouched, bit for bit
    return;
  }
  EXPECT_NEAR(std::real(arma::trace(shifted)), 0.0, 1e-12 * std::abs(GetParam().per_entry));
  // The traceless part is what it was, up to the rounding of the shift.
  const arma::cx_mat traceless = base - std::real(arma::trace(base)) / 5.0 * arma::eye<arma::cx_mat>(5, 5);
  EXPECT_LT(arma::abs(shifted - traceless).max(), 1e-12 * std::abs(GetParam().per_entry));
  for (int k = 0; k < 5; ++k) EXPECT_EQ(shifted(k, k).imag(), 0.0);
}

// The base matrix has entries of order one, so its spread s is about 1:
// shifts up to kTraceDriftLimit (3) per entry stay, larger ones go.
INSTANTIATE_TEST_SUITE_P(Shifts, TraceDrift,
                         ::testing::Values(Shift{0.0, false}, Shift{1.0, false}, Shift{-2.5, false},
                                           Shift{40.0, true}, Shift{-1e6, true}));

TEST(TraceDrift, SamplerKeepsTheTracesOfAFarOffCentreOperator) {
  // Type (1, 1): M_0 of H-type, M_1 of L-type. Put a huge multiple of the
  // identity on M_1: D does not change, and the first accepted diagonal
  // proposal on M_1 must take it off again.
  mvl::DiracOperator dirac(1, 1, 3);
  mvl::GslRng rng(5);
  dirac.randomize(rng);
  const double d2 = dirac.trace_d2(), d4 = dirac.trace_d4();
  // The closed formula for Tr D^4 cancels terms of order 1e24 against each
  // other there: nothing of the true value is left.
  (*dirac.get_matrices())[1] += 1e6 * arma::eye<arma::cx_mat>(3, 3);
  EXPECT_GT(std::abs(dirac.trace_d4() - d4), d4);
  mvl::Metropolis sampler(-1.0, 1.0, 0.2, 50, 7);
  sampler.update_dirac(dirac);
  EXPECT_LT(std::abs(std::real(arma::trace((*dirac.get_matrices())[1]))) / 3.0, mvl::kTraceDriftLimit * 10);
  // The traces agree with the spectrum again to rounding.
  const arma::vec lambda = dirac.get_eigenvalues();
  EXPECT_NEAR(dirac.trace_d2(), arma::accu(arma::square(lambda)), kRelativeTraceTolerance * dirac.trace_d2());
  EXPECT_NEAR(dirac.trace_d4(), arma::accu(arma::square(arma::square(lambda))),
              kRelativeTraceTolerance * dirac.trace_d4());
  EXPECT_NE(dirac.trace_d2(), d2);  // and the chain has moved
}

}  // namespace
