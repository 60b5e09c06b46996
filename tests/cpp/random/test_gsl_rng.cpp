#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "random/gsl_rng.hpp"

namespace {

using mvl::GslRng;

// A bare GSL generator of the type GslRng wraps, seeded the same way.
struct BareGenerator {
  explicit BareGenerator(std::uint32_t seed) : r(gsl_rng_alloc(gsl_rng_ranlxd1)) { gsl_rng_set(r, seed); }
  ~BareGenerator() { gsl_rng_free(r); }
  BareGenerator(const BareGenerator&) = delete;
  BareGenerator& operator=(const BareGenerator&) = delete;
  gsl_rng* r;
};

// A call pattern: 0.0 asks for a uniform variate, any other value a gaussian
// variate with that standard deviation.
const std::vector<double> kMixedCalls = {0.0, 0.0, 1.0, 0.0, 2.5, -1.0, 0.0, 1e-3, 1.0, 1.0, 0.0, 0.0, 7.0, 0.0};

std::vector<double> draw(mvl::IRng& rng, const std::vector<double>& calls) {
  std::vector<double> out;
  for (double sd : calls) out.push_back(sd == 0.0 ? rng.uniform() : rng.gaussian(sd));
  return out;
}

std::vector<double> draw_bare(gsl_rng* r, const std::vector<double>& calls) {
  std::vector<double> out;
  for (double sd : calls) out.push_back(sd == 0.0 ? gsl_rng_uniform(r) : gsl_ran_gaussian(r, sd));
  return out;
}

class GslRngSeed : public ::testing::TestWithParam<std::uint32_t> {};

// The stream is GSL's ranlxd1 stream: uniform is gsl_rng_uniform and gaussian
// is gsl_ran_gaussian on the one generator, in call order.
TEST_P(GslRngSeed, StreamMatchesBareRanlxd1Generator) {
  const std::uint32_t seed = GetParam();
  GslRng rng(seed);
  BareGenerator bare(seed);
  std::vector<double> calls;
  for (int rep = 0; rep < 20; ++rep) calls.insert(calls.end(), kMixedCalls.begin(), kMixedCalls.end());
  EXPECT_EQ(draw(rng, calls), draw_bare(bare.r, calls));
}

TEST_P(GslRngSeed, EqualSeedsGiveEqualStreams) {
  const std::uint32_t seed = GetParam();
  // Through the interface, as the rest of the library uses it.
  std::unique_ptr<mvl::IRng> a = std::make_unique<GslRng>(seed);
  std::unique_ptr<mvl::IRng> b = std::make_unique<GslRng>(seed);
  EXPECT_EQ(draw(*a, kMixedCalls), draw(*b, kMixedCalls));
}

INSTANTIATE_TEST_SUITE_P(Seeds, GslRngSeed, ::testing::Values(0U, 1U, 2U, 42U, 123456789U, 4294967295U));

TEST(GslRng, DifferentSeedsGiveDifferentStreams) {
  const std::vector<double> uniforms(16, 0.0);
  const std::vector<double> gaussians(16, 1.0);
  GslRng a(1), b(2), c(3);
  EXPECT_NE(draw(a, uniforms), draw(b, uniforms));
  EXPECT_NE(draw(b, gaussians), draw(c, gaussians));
}

TEST(GslRng, UniformStaysInHalfOpenUnitInterval) {
  GslRng rng(2024);
  double lo = 1.0, hi = 0.0, sum = 0.0;
  const int count = 20000;
  for (int k = 0; k < count; ++k) {
    const double u = rng.uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    lo = std::min(lo, u);
    hi = std::max(hi, u);
    sum += u;
  }
  // Loose sanity on the spread: the mean of 20000 uniforms has standard
  // deviation 0.002, so 0.02 is ten of them (absolute).
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
  EXPECT_NEAR(sum / count, 0.5, 0.02);
}

// Both kinds of variate come from the same generator: a gaussian call in
// between moves every uniform value that follows.
TEST(GslRng, InterleavedGaussianShiftsLaterUniforms) {
  GslRng plain(99), mixed(99);
  BareGenerator bare(99);
  std::vector<double> plain_values, mixed_values, bare_values;
  for (int k = 0; k < 8; ++k) plain_values.push_back(plain.uniform());
  mixed_values.push_back(mixed.uniform());
  bare_values.push_back(gsl_rng_uniform(bare.r));
  mixed.gaussian(1.0);
  gsl_ran_gaussian(bare.r, 1.0);
  for (int k = 1; k < 8; ++k) {
    mixed_values.push_back(mixed.uniform());
    bare_values.push_back(gsl_rng_uniform(bare.r));
  }
  EXPECT_EQ(mixed_values[0], plain_values[0]);
  for (int k = 1; k < 8; ++k) EXPECT_NE(mixed_values[k], plain_values[k]) << "draw " << k;
  EXPECT_EQ(mixed_values, bare_values);
}

}  // namespace
