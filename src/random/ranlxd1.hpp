#pragma once

#include <array>
#include <cstdint>

#include "random/swb_integer.hpp"

namespace mvl {

// Everything that fixes the continuation of a ranlxd1 stream. Fixed-width
// integers only, so it can be written to a checkpoint as it is.
struct Ranlxd1State {
  // The current block: twelve consecutive words x_n .. x_{n+11} of the
  // subtract-with-borrow recurrence x_k = x_{k-5} - x_{k-12} - c_{k-1} mod 2^48,
  // oldest first, each below 2^48. The generator returns words[i] / 2^48.
  std::array<std::uint64_t, 12> words;
  // The borrow c_{n+11} produced with the block's last word: 0 or 1.
  std::uint32_t carry;
  // How many words of the block have been returned, 1 to 12. At 12 the next
  // draw first runs the recurrence 202 steps on and returns the first of the
  // last twelve words. A freshly seeded generator is at 12 with the words of
  // the seeding, which are never returned themselves.
  std::uint32_t returned;

  bool operator==(const Ranlxd1State& other) const {
    return words == other.words && carry == other.carry && returned == other.returned;
  }
  bool operator!=(const Ranlxd1State& other) const { return !(*this == other); }
};

// Throws std::invalid_argument, naming the field, unless `state` is one a
// generator can be in: every word below 2^48, carry 0 or 1, returned in 1 .. 12.
void check_ranlxd1_state(const Ranlxd1State& state);

// RANLUX of double precision at luxury level 1 (ranlxd1): blocks of twelve
// 48-bit words, 202 steps of the recurrence apart.
//
// The stream, its seeding and its doubles are those of GSL's gsl_rng_ranlxd1
// with gsl_rng_set and gsl_rng_uniform, bit for bit, for every seed.
// A block is computed in the recurrence's integer form (swb_integer.hpp): one
// multiplication modulo 2^576 - 2^240 + 1 moves the stream 202 steps.
// The object is trivially copyable; a copy continues the same stream.
class Ranlxd1 {
 public:
  static constexpr std::uint32_t kBlockWords = swb::kDigits;
  static constexpr int kStepsPerBlock = 202;

  // Seeds as gsl_rng_set takes them: seed 0 is seed 1; then the low 32 bits
  // are read as a signed integer and replaced by its magnitude (2^31 stays
  // 2^31). Bits 0 .. 30 of that fill a shift register
  // y_{k+31} = y_k xor y_{k+18} starting with y_0 = bit 0; word i of the first
  // block is bits y_{48 i} .. y_{48 i + 47}, most significant first,
  // complemented. The borrow starts at 0.
  explicit Ranlxd1(unsigned long seed);
  explicit Ranlxd1(const Ranlxd1State& state) { set_state(state); }

  // The next word / 2^48: a multiple of 2^-48 in [0, 1).
  double uniform() {
    if (returned == kBlockWords) next_block();
    return block[returned++];
  }

  Ranlxd1State state() const;
  // Continues from `state`; throws std::invalid_argument for an impossible one
  // (see check_ranlxd1_state) and is then unchanged.
  void set_state(const Ranlxd1State& state);

 private:
  void next_block();

  std::array<double, kBlockWords> block;  // the block's words / 2^48
  std::uint32_t returned;
  // K at the first word of the next block (see swb_integer.hpp).
  swb::Integer next_start;
  // K = m: every later word is 2^48 - 1, which the modular form cannot carry.
  bool at_top_fixed_point;
};

}  // namespace mvl
