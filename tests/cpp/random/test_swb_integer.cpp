// The integer form of the subtract-with-borrow recurrence: products modulo m
// against a bit-serial double-and-add, and the words of K against the
// recurrence run step by step.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "random/swb_integer.hpp"

namespace {

using mvl::swb::Digits;
using mvl::swb::Integer;
namespace swb = mvl::swb;

__extension__ typedef unsigned __int128 Wide;

bool at_least(const Integer& a, const Integer& c) {
  for (int k = swb::kLimbs - 1; k >= 0; --k) {
    if (a[k] != c[k]) return a[k] > c[k];
  }
  return true;
}

// a + c (< 2m) reduced below m.
Integer add_mod(const Integer& a, const Integer& c) {
  const Integer m = swb::modulus();
  Integer sum;
  Wide carry = 0;
  for (int k = 0; k < swb::kLimbs; ++k) {
    carry += static_cast<Wide>(a[k]) + c[k];
    sum[k] = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
  if (carry != 0 || at_least(sum, m)) {
    Wide borrow = 0;
    for (int k = 0; k < swb::kLimbs; ++k) {
      const Wide difference = static_cast<Wide>(sum[k]) - m[k] - borrow;
      sum[k] = static_cast<std::uint64_t>(difference);
      borrow = (difference >> 64) & 1;
    }
  }
  return sum;
}

// a c mod m by double-and-add over the bits of c, most significant first.
Integer reference_product(const Integer& a, const Integer& c) {
  Integer result{};
  for (int bit = 64 * swb::kLimbs - 1; bit >= 0; --bit) {
    result = add_mod(result, result);
    if ((c[bit / 64] >> (bit % 64)) & 1) result = add_mod(result, a);
  }
  return result;
}

Integer small(std::uint64_t value) {
  Integer out{};
  out[0] = value;
  return out;
}

// m - d for a small d.
Integer below_modulus(std::uint64_t d) {
  Integer out = swb::modulus();
  Wide borrow = d;
  for (std::uint64_t& limb : out) {
    const Wide difference = static_cast<Wide>(limb) - borrow;
    limb = static_cast<std::uint64_t>(difference);
    borrow = (difference >> 64) & 1;
  }
  return out;
}

// Operands at the edges of [0, m), where the reductions take their rare
// turns, and random ones.
std::vector<Integer> operands() {
  Integer power_575{}, low_ones{};
  power_575[swb::kLimbs - 1] = std::uint64_t{1} << 63;
  for (int k = 0; k < 3; ++k) low_ones[k] = ~std::uint64_t{0};
  std::vector<Integer> values = {small(0), small(1), small(2), below_modulus(1), below_modulus(2),
                                 below_modulus(1ULL << 40), power_575, low_ones, swb::inverse_base_power(202)};
  std::mt19937_64 pick(4242U);
  while (values.size() < 24) {
    Integer random;
    for (std::uint64_t& limb : random) limb = pick();
    if (!at_least(random, swb::modulus())) values.push_back(random);
  }
  return values;
}

TEST(SwbInteger, ProductsMatchDoubleAndAdd) {
  const std::vector<Integer> values = operands();
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t j = i; j < values.size(); ++j) {
      EXPECT_EQ(swb::multiply_mod(values[i], values[j]), reference_product(values[i], values[j])) << i << " " << j;
    }
  }
}

TEST(SwbInteger, PowersOfTheBaseAndItsInverseCancel) {
  for (int k : {1, 5, 12, 190, 202}) {
    EXPECT_EQ(swb::multiply_mod(swb::base_power(k), swb::inverse_base_power(k)), small(1)) << k;
  }
  // b^12 = b^5 - 1 (mod m).
  Digits b5_minus_1{};
  for (int k = 0; k < swb::kShortLag; ++k) b5_minus_1[k] = swb::kDigitMask;
  EXPECT_EQ(swb::base_power(swb::kDigits), swb::integer_of_words(b5_minus_1, 0));
}

// The next twelve words and the borrow after them, by the recurrence itself.
struct Steps {
  Digits words;
  std::uint64_t carry;
};

Steps run_recurrence(const Digits& last, std::uint64_t carry) {
  std::vector<std::int64_t> x(last.begin(), last.end());
  Steps out{};
  for (int n = swb::kDigits; n < 2 * swb::kDigits; ++n) {
    std::int64_t next = x[n - swb::kShortLag] - x[n - swb::kDigits] - static_cast<std::int64_t>(carry);
    carry = next < 0 ? 1 : 0;
    if (next < 0) next += static_cast<std::int64_t>(swb::kDigitMask) + 1;
    x.push_back(next);
    out.words[n - swb::kDigits] = static_cast<std::uint64_t>(next);
  }
  out.carry = carry;
  return out;
}

// K_n of a state gives the recurrence's next words, and K_{n+12} = K_n b^{-12}
// with those words gives its borrow back.
TEST(SwbInteger, WordsOfTheIntegerFollowTheRecurrence) {
  std::mt19937_64 pick(99U);
  for (int trial = 0; trial < 500; ++trial) {
    Digits words;
    for (std::uint64_t& word : words) word = trial % 50 == 0 ? swb::kDigitMask * (trial % 100 == 0) : pick() >> 16;
    const std::uint64_t carry = pick() & 1;
    const Steps expected = run_recurrence(words, carry);
    const Integer k = swb::integer_of_words(words, carry);
    EXPECT_EQ(swb::carry_of(k, words), carry) << trial;
    if (k == swb::modulus()) continue;  // the top fixed point, outside the residues
    EXPECT_EQ(swb::next_words(k), expected.words) << trial;
    const Integer after = swb::multiply_mod(k, swb::inverse_base_power(swb::kDigits));
    EXPECT_EQ(swb::carry_of(after, expected.words), expected.carry) << trial;
  }
}

}  // namespace
