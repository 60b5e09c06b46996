/*
 * Produces the stream in blocks of twelve doubles and keeps, beside the current block, an integer
 * K already standing at the start of the next one. Both constructors go through set_state(), which
 * validates, derives K and fills the block; uniform() then reads the block and calls next_block()
 * once all twelve are returned. state() runs the derivation backwards, recovering the words and
 * the borrow from the doubles and K.
 */
#include "random/ranlxd1.hpp"

#include <stdexcept>
#include <string>

namespace mvl {
namespace {

constexpr double kWordScale = 1.0 / static_cast<double>(std::uint64_t{1} << swb::kDigitBits);  // 2^-48

// word / 2^48, exact. Words are below 2^48, so the signed conversion (one
// instruction on x86-64, unlike the unsigned one) gives the same double.
double fraction(std::uint64_t word) { return static_cast<double>(static_cast<std::int64_t>(word)) * kWordScale; }

void fill_block(const swb::Digits& words, std::array<double, Ranlxd1::kBlockWords>& block) {
  for (std::uint32_t i = 0; i < Ranlxd1::kBlockWords; ++i) block[i] = fraction(words[i]);
}

// The block's words are the last twelve of its 202 steps.
constexpr int kStepsToBlockStart = Ranlxd1::kStepsPerBlock - swb::kDigits;

// Multiplying K by this moves the stream one block on.
const swb::Integer& block_multiplier() {
  // Computed once, on the first call, and shared by all generators.
  static const swb::Integer value = swb::inverse_base_power(Ranlxd1::kStepsPerBlock);
  return value;
}

// The shift register y_{k+31} = y_k xor y_{k+18} of the seeding, y_0 .. y_30
// being bits 0 .. 30 of the seed's magnitude.
class SeedingRegister {
 public:
  explicit SeedingRegister(std::uint32_t magnitude) {
    for (int k = 0; k < kLength; ++k) bits[k] = (magnitude >> k) & 1U;
  }
  std::uint32_t next_bit() {
    const std::uint32_t bit = bits[position];
    // The slot just read now holds y_{k+31}. At k = 13 the tap wraps to slot 0, which by then
    // holds y_31.
    bits[position] ^= bits[(position + kTap) % kLength];
    position = (position + 1) % kLength;
    return bit;
  }

 private:
  static constexpr int kLength = 31, kTap = 18;
  std::uint32_t bits[kLength];
  int position = 0;
};

Ranlxd1State seeded_state(unsigned long seed) {
  const auto low_bits = static_cast<std::uint32_t>(seed == 0 ? 1 : seed);
  // Unsigned negation gives the magnitude without signed overflow: 0xFFFFFFFF becomes 1, the same
  // stream as seed 1.
  const std::uint32_t magnitude = low_bits >= 0x80000000U ? 0U - low_bits : low_bits;
  SeedingRegister shift_register(magnitude);
  Ranlxd1State state{};
  for (std::uint64_t& word : state.words) {
    std::uint64_t bits = 0;
    for (int b = 0; b < swb::kDigitBits; ++b) bits = (bits << 1) | shift_register.next_bit();
    word = ~bits & swb::kDigitMask;
  }
  state.carry = 0;
  // Marks the seeding words as used up, so the first uniform() computes a new block.
  state.returned = Ranlxd1::kBlockWords;
  return state;
}

}  // namespace

void check_ranlxd1_state(const Ranlxd1State& state) {
  for (std::size_t i = 0; i < state.words.size(); ++i) {
    if (state.words[i] > swb::kDigitMask) {
      throw std::invalid_argument("Ranlxd1State: words[" + std::to_string(i) + "] = " +
                                  std::to_string(state.words[i]) + " is not below 2^48");
    }
  }
  if (state.carry > 1) {
    throw std::invalid_argument("Ranlxd1State: carry = " + std::to_string(state.carry) + " is neither 0 nor 1");
  }
  if (state.returned < 1 || state.returned > Ranlxd1::kBlockWords) {
    throw std::invalid_argument("Ranlxd1State: returned = " + std::to_string(state.returned) +
                                " is outside 1 .. 12");
  }
}

Ranlxd1::Ranlxd1(unsigned long seed) { set_state(seeded_state(seed)); }

void Ranlxd1::next_block() {
  const swb::Digits words = swb::next_words(next_start);
  fill_block(words, block);
  // At K = m the product would reduce to 0 and turn later words from 2^48 - 1 into 0, so K stays
  // put.
  if (!at_top_fixed_point) next_start = swb::multiply_mod(next_start, block_multiplier());
  returned = 0;
}

Ranlxd1State Ranlxd1::state() const {
  Ranlxd1State state{};
  for (std::uint32_t i = 0; i < kBlockWords; ++i) {
    // Exact, because dividing by a power of two only shifts the exponent.
    state.words[i] = static_cast<std::uint64_t>(block[i] / kWordScale);
  }
  // K after the block's last word, kStepsToBlockStart steps before next_start.
  const swb::Integer block_end =
      at_top_fixed_point ? swb::modulus() : swb::multiply_mod(next_start, swb::base_power(kStepsToBlockStart));
  state.carry = static_cast<std::uint32_t>(swb::carry_of(block_end, state.words));
  state.returned = returned;
  return state;
}

void Ranlxd1::set_state(const Ranlxd1State& state) {
  // Checked before any member is written, so a throw leaves the generator as it was.
  check_ranlxd1_state(state);
  const swb::Integer block_end = swb::integer_of_words(state.words, state.carry);
  at_top_fixed_point = block_end == swb::modulus();
  // Skips 202 - 12 = 190 steps, so that next_words() yields the last twelve of the 202.
  next_start = at_top_fixed_point ? block_end
                                  : swb::multiply_mod(block_end, swb::inverse_base_power(kStepsToBlockStart));
  fill_block(state.words, block);
  returned = state.returned;
}

}  // namespace mvl
