// Ranlxd1 against GSL's own gsl_rng_ranlxd1 as the reference: streams,
// seeding, GSL's distributions on the wrapped type, and exact states carried
// across in both directions.
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "random/gsl_rng.hpp"
#include "random/ranlxd1.hpp"
#include "random/ranlxd1_gsl.hpp"

#ifndef MVL_RANLXD1_DRAWS_PER_SEED
#define MVL_RANLXD1_DRAWS_PER_SEED 1000000
#endif

namespace {

using mvl::Ranlxd1;
using mvl::Ranlxd1State;

struct GslFree {
  void operator()(gsl_rng* r) const { gsl_rng_free(r); }
};
using GslGenerator = std::unique_ptr<gsl_rng, GslFree>;

GslGenerator make_generator(const gsl_rng_type* type, unsigned long seed) {
  GslGenerator r(gsl_rng_alloc(type));
  gsl_rng_set(r.get(), seed);
  return r;
}

GslGenerator gsl_ranlxd1(unsigned long seed) { return make_generator(gsl_rng_ranlxd1, seed); }

// The first index at which `ours` and GSL's generator give different
// uniforms within `count` draws, or -1.
long first_difference(Ranlxd1& ours, gsl_rng* reference, long count) {
  for (long k = 0; k < count; ++k) {
    if (ours.uniform() != gsl_rng_uniform(reference)) return k;
  }
  return -1;
}

// The seeds of the long stream comparison: the ends and the sign boundary of
// 32-bit seeds, then a fixed random selection.
std::vector<std::uint32_t> stream_seeds() {
  std::vector<std::uint32_t> seeds = {0U, 1U, 2U, 2147483647U, 2147483648U, 2147483649U, 4294967295U};
  std::mt19937 pick(20261214U);
  while (seeds.size() < 100) seeds.push_back(static_cast<std::uint32_t>(pick()));
  return seeds;
}

class Ranlxd1Stream : public ::testing::TestWithParam<std::uint32_t> {};

// 100 seeds of MVL_RANLXD1_DRAWS_PER_SEED draws: 10^8 in the optimised build.
// The sanitizer build defines a smaller count (tests/cpp/CMakeLists.txt).
TEST_P(Ranlxd1Stream, EqualsGslRanlxd1) {
  const std::uint32_t seed = GetParam();
  Ranlxd1 ours(seed);
  const GslGenerator reference = gsl_ranlxd1(seed);
  EXPECT_EQ(first_difference(ours, reference.get(), MVL_RANLXD1_DRAWS_PER_SEED), -1);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Ranlxd1Stream, ::testing::ValuesIn(stream_seeds()));

// gsl_rng_set takes an unsigned long: seeds beyond 32 bits, and their
// zero rule (only 0 itself means 1), must match too.
TEST(Ranlxd1Seeding, WideSeedsMatchGsl) {
  for (unsigned long seed : {0UL, 1UL << 32, (1UL << 32) + 5, (1UL << 32) + (1UL << 31) + 3, ~0UL}) {
    Ranlxd1 ours(seed);
    const GslGenerator reference = gsl_ranlxd1(seed);
    EXPECT_EQ(first_difference(ours, reference.get(), 1000), -1) << "seed " << seed;
  }
}

// One call of a mixed pattern on a GSL generator: a uniform, 32 bits, a
// Gaussian, a positive uniform or an exponential variate.
double mixed_call(gsl_rng* r, int k) {
  switch (k % 5) {
    case 0: return gsl_rng_uniform(r);
    case 1: return static_cast<double>(gsl_rng_get(r));
    case 2: return gsl_ran_gaussian(r, 1.5);
    case 3: return gsl_rng_uniform_pos(r);
    default: return gsl_ran_exponential(r, 2.0);
  }
}

// GSL's own functions and distributions on the wrapped type give what they
// give on gsl_rng_ranlxd1, in any interleaving.
TEST(Ranlxd1GslType, DistributionsMatchGslRanlxd1) {
  std::mt19937 pattern(7U);
  for (unsigned long seed : {1UL, 42UL, 4294967295UL}) {
    const GslGenerator ours = make_generator(mvl::ranlxd1_gsl_type(), seed);
    const GslGenerator reference = gsl_ranlxd1(seed);
    for (int call = 0; call < 20000; ++call) {
      const int kind = static_cast<int>(pattern() % 5);
      ASSERT_EQ(mixed_call(ours.get(), kind), mixed_call(reference.get(), kind)) << "seed " << seed << " call " << call;
    }
  }
}

TEST(Ranlxd1GslType, DescribesItself) {
  const GslGenerator ours = make_generator(mvl::ranlxd1_gsl_type(), 3);
  EXPECT_STREQ(gsl_rng_name(ours.get()), "mvl_ranlxd1");
  EXPECT_EQ(gsl_rng_max(ours.get()), gsl_rng_max(gsl_ranlxd1(3).get()));
  EXPECT_EQ(gsl_rng_min(ours.get()), 0UL);
  // A byte copy (gsl_rng_clone) continues the same stream.
  gsl_rng_uniform(ours.get());
  const GslGenerator copy(gsl_rng_clone(ours.get()));
  for (int k = 0; k < 30; ++k) EXPECT_EQ(gsl_rng_uniform(copy.get()), gsl_rng_uniform(ours.get()));
}

// The state functions work on the wrapped type as on GSL's own.
TEST(Ranlxd1GslType, StateAccessMatchesGslRanlxd1) {
  const GslGenerator ours = make_generator(mvl::ranlxd1_gsl_type(), 606);
  const GslGenerator reference = gsl_ranlxd1(606);
  for (int k = 0; k < 29; ++k) {
    gsl_rng_uniform(ours.get());
    gsl_rng_uniform(reference.get());
  }
  EXPECT_EQ(mvl::ranlxd1_state_of(ours.get()), mvl::ranlxd1_state_of(reference.get()));
  const Ranlxd1State elsewhere = Ranlxd1(9).state();
  mvl::set_ranlxd1_state(ours.get(), elsewhere);
  mvl::set_ranlxd1_state(reference.get(), elsewhere);
  for (int k = 0; k < 30; ++k) EXPECT_EQ(gsl_rng_uniform(ours.get()), gsl_rng_uniform(reference.get()));
}

// GslRng's normal variates interleaved with uniforms, over several blocks.
TEST(Ranlxd1GslType, GslRngGaussiansInterleavedWithUniformsMatchGsl) {
  mvl::GslRng rng(2024);
  const GslGenerator reference = gsl_ranlxd1(2024);
  std::mt19937 pattern(11U);
  for (int call = 0; call < 5000; ++call) {
    if (pattern() % 3 == 0) {
      ASSERT_EQ(rng.gaussian(0.7), gsl_ran_gaussian(reference.get(), 0.7)) << "call " << call;
    } else {
      ASSERT_EQ(rng.uniform(), gsl_rng_uniform(reference.get())) << "call " << call;
    }
  }
}

// Draw counts after seeding that put the generator at every position of a
// block, fresh from seeding, and in later blocks.
const std::vector<int> kDrawsBefore = {0, 1, 5, 11, 12, 13, 23, 24, 25, 100};

class Ranlxd1Position : public ::testing::TestWithParam<int> {};

TEST_P(Ranlxd1Position, StateRoundTripRepeatsTheStream) {
  Ranlxd1 ours(99);
  for (int k = 0; k < GetParam(); ++k) ours.uniform();
  const Ranlxd1State saved = ours.state();
  std::vector<double> first, again;
  for (int k = 0; k < 40; ++k) first.push_back(ours.uniform());
  ours.set_state(saved);
  EXPECT_EQ(ours.state(), saved);
  for (int k = 0; k < 40; ++k) again.push_back(ours.uniform());
  EXPECT_EQ(again, first);
  Ranlxd1 restored(saved);
  for (int k = 0; k < 40; ++k) EXPECT_EQ(restored.uniform(), first[k]) << "draw " << k;
}

// Our state and the state read from GSL's bytes agree after the same draws,
// and each generator continues identically from the other's state.
TEST_P(Ranlxd1Position, StateCrossesToAndFromGsl) {
  const unsigned long seed = 31415;
  Ranlxd1 ours(seed);
  const GslGenerator reference = gsl_ranlxd1(seed);
  for (int k = 0; k < GetParam(); ++k) {
    ours.uniform();
    gsl_rng_uniform(reference.get());
  }
  EXPECT_EQ(mvl::ranlxd1_state_of(reference.get()), ours.state());

  Ranlxd1 from_gsl(mvl::ranlxd1_state_of(reference.get()));
  const GslGenerator gsl_from_ours = gsl_ranlxd1(1);
  mvl::set_ranlxd1_state(gsl_from_ours.get(), ours.state());
  for (int k = 0; k < 40; ++k) {
    const double expected = gsl_rng_uniform(reference.get());
    EXPECT_EQ(from_gsl.uniform(), expected) << "draw " << k;
    EXPECT_EQ(gsl_rng_uniform(gsl_from_ours.get()), expected) << "draw " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Draws, Ranlxd1Position, ::testing::ValuesIn(kDrawsBefore));

// A state loaded into both generators gives the same continuation and the
// same state afterwards.
void expect_same_continuation(const Ranlxd1State& state, int draws) {
  Ranlxd1 ours(state);
  const GslGenerator reference = gsl_ranlxd1(1);
  mvl::set_ranlxd1_state(reference.get(), state);
  EXPECT_EQ(first_difference(ours, reference.get(), draws), -1);
  EXPECT_EQ(ours.state(), mvl::ranlxd1_state_of(reference.get()));
}

Ranlxd1State uniform_state(std::uint64_t word, std::uint32_t carry, std::uint32_t returned) {
  Ranlxd1State state{};
  state.words.fill(word);
  state.carry = carry;
  state.returned = returned;
  return state;
}

// States no seed reaches, the fixed points of the recurrence among them: all
// words 2^48 - 1 with borrow 1 repeats itself, as does all zero without borrow.
TEST(Ranlxd1States, EdgeStatesContinueAsInGsl) {
  const std::uint64_t top = (std::uint64_t{1} << 48) - 1;
  Ranlxd1State one_word = uniform_state(0, 0, 12);
  one_word.words[11] = 1;
  for (const Ranlxd1State& state : {uniform_state(top, 1, 12), uniform_state(top, 0, 12), uniform_state(0, 0, 12),
                                    uniform_state(0, 1, 3), uniform_state(top, 1, 1), one_word}) {
    expect_same_continuation(state, 2000);
  }
  Ranlxd1 stuck(uniform_state(top, 1, 12));
  for (int k = 0; k < 96; ++k) EXPECT_EQ(stuck.uniform(), static_cast<double>(top) * 0x1p-48);  // eight blocks
  EXPECT_EQ(stuck.state(), uniform_state(top, 1, 12));
}

TEST(Ranlxd1States, RandomStatesContinueAsInGsl) {
  std::mt19937_64 pick(1234567U);
  for (int trial = 0; trial < 200; ++trial) {
    Ranlxd1State state{};
    for (std::uint64_t& word : state.words) word = pick() >> 16;
    state.carry = static_cast<std::uint32_t>(pick() & 1);
    state.returned = static_cast<std::uint32_t>(1 + pick() % 12);
    SCOPED_TRACE(trial);
    expect_same_continuation(state, 300);
  }
}

struct InvalidState {
  const char* name;
  Ranlxd1State state;
};

std::vector<InvalidState> invalid_states() {
  const Ranlxd1State good = Ranlxd1(5).state();
  std::vector<InvalidState> cases;
  Ranlxd1State s = good;
  s.words[3] = std::uint64_t{1} << 48;
  cases.push_back({"words[3]", s});
  s = good;
  s.words[11] = ~std::uint64_t{0};
  cases.push_back({"words[11]", s});
  s = good;
  s.carry = 2;
  cases.push_back({"carry", s});
  s = good;
  s.returned = 0;
  cases.push_back({"returned", s});
  s = good;
  s.returned = 13;
  cases.push_back({"returned", s});
  return cases;
}

// An impossible state is refused with a message naming the field, and
// leaves every kind of generator where it was.
TEST(Ranlxd1States, ImpossibleStatesAreRefused) {
  for (const InvalidState& bad : invalid_states()) {
    Ranlxd1 ours(8);
    mvl::GslRng rng(8);
    const GslGenerator reference = gsl_ranlxd1(8);
    const Ranlxd1State before = ours.state();
    try {
      ours.set_state(bad.state);
      ADD_FAILURE() << bad.name << " accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(bad.name), std::string::npos) << error.what();
    }
    EXPECT_THROW(rng.set_state(bad.state), std::invalid_argument) << bad.name;
    EXPECT_THROW(mvl::set_ranlxd1_state(reference.get(), bad.state), std::invalid_argument) << bad.name;
    EXPECT_EQ(ours.state(), before);
    EXPECT_EQ(mvl::ranlxd1_state_of(reference.get()), before);
    EXPECT_EQ(rng.uniform(), gsl_rng_uniform(reference.get()));
  }
}

TEST(Ranlxd1States, OtherGeneratorTypesAndDamagedBytesAreRefused) {
  const GslGenerator other = make_generator(gsl_rng_mt19937, 1);
  EXPECT_THROW(mvl::ranlxd1_state_of(other.get()), std::invalid_argument);
  EXPECT_THROW(mvl::set_ranlxd1_state(other.get(), Ranlxd1(1).state()), std::invalid_argument);

  const GslGenerator damaged = gsl_ranlxd1(1);
  static_cast<double*>(gsl_rng_state(damaged.get()))[4] = 0.3;  // not a multiple of 2^-48
  EXPECT_THROW(mvl::ranlxd1_state_of(damaged.get()), std::invalid_argument);
}

TEST(Ranlxd1States, GslRngStateContinuesTheSamplerStream) {
  mvl::GslRng rng(77);
  for (int k = 0; k < 17; ++k) rng.uniform();
  rng.gaussian(1.0);
  const Ranlxd1State saved = rng.state();
  mvl::GslRng other(1);
  other.set_state(saved);
  for (int k = 0; k < 30; ++k) {
    EXPECT_EQ(other.uniform(), rng.uniform());
    EXPECT_EQ(other.gaussian(2.0), rng.gaussian(2.0));
  }
}

}  // namespace
