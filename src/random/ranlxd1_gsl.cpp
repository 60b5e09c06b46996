#include "random/ranlxd1_gsl.hpp"

#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace mvl {
namespace {

// GSL allocates, copies (gsl_rng_clone, gsl_rng_memcpy) and frees a
// generator's state as raw bytes.
static_assert(std::is_trivially_copyable_v<Ranlxd1> && std::is_trivially_destructible_v<Ranlxd1>);

Ranlxd1& generator_of(void* state) { return *static_cast<Ranlxd1*>(state); }

void seed_generator(void* state, unsigned long seed) { new (state) Ranlxd1(seed); }

// gsl_rng_ranlxd1 hands out the top 32 of the 48 bits: u 2^32, truncated.
unsigned long next_bits(void* state) { return static_cast<unsigned long>(generator_of(state).uniform() * 0x1p32); }

double next_uniform(void* state) { return generator_of(state).uniform(); }

const gsl_rng_type kRanlxd1Type = {"mvl_ranlxd1", 0xffffffffUL, 0, sizeof(Ranlxd1), &seed_generator, &next_bits,
                                   &next_uniform};

// How gsl_rng_ranlxd1 lays out its state, as its bytes show: the twelve words
// / 2^48 in a ring, the borrow / 2^48, then four indices. The block's oldest
// word sits at block_start and the next to be returned at last_read + 1 (a new
// block is due when that is block_start again); the recurrence's short lag
// reads at block_start + 7; luxury is the 202 steps per block.
struct GslLayout {
  double words[12];
  double carry;
  unsigned int last_read, short_lag, block_start, luxury;
};

constexpr unsigned int kRing = Ranlxd1::kBlockWords;
constexpr unsigned int kShortLagOffset = kRing - swb::kShortLag;

GslLayout& layout_of(const gsl_rng* generator) {
  if (gsl_rng_size(generator) != sizeof(GslLayout)) {
    throw std::invalid_argument("gsl_rng_ranlxd1 state of " + std::to_string(gsl_rng_size(generator)) +
                                " bytes, expected " + std::to_string(sizeof(GslLayout)));
  }
  return *static_cast<GslLayout*>(gsl_rng_state(generator));
}

// x 2^48 when that is an integer of [0, limit], else an error naming `what`.
std::uint64_t scaled_word(double x, std::uint64_t limit, const std::string& what) {
  const double scaled = x * 0x1p48;
  if (!(scaled >= 0.0 && scaled <= static_cast<double>(limit)) || scaled != std::floor(scaled)) {
    throw std::invalid_argument("gsl_rng_ranlxd1 state: " + what + " is not a possible value");
  }
  return static_cast<std::uint64_t>(scaled);
}

Ranlxd1State state_from_layout(const GslLayout& layout) {
  if (layout.block_start >= kRing || layout.last_read >= kRing ||
      layout.short_lag != (layout.block_start + kShortLagOffset) % kRing ||
      layout.luxury != static_cast<unsigned int>(Ranlxd1::kStepsPerBlock)) {
    throw std::invalid_argument("gsl_rng_ranlxd1 state: indices not those of a ranlxd1 generator");
  }
  Ranlxd1State state{};
  for (unsigned int i = 0; i < kRing; ++i) {
    state.words[i] = scaled_word(layout.words[(layout.block_start + i) % kRing], swb::kDigitMask,
                                 "word " + std::to_string(i));
  }
  state.carry = static_cast<std::uint32_t>(scaled_word(layout.carry, 1, "carry"));
  const unsigned int returned = (layout.last_read + kRing + 1 - layout.block_start) % kRing;
  state.returned = returned == 0 ? kRing : returned;
  return state;
}

void layout_from_state(const Ranlxd1State& state, GslLayout& layout) {
  for (unsigned int i = 0; i < kRing; ++i) layout.words[i] = static_cast<double>(state.words[i]) * 0x1p-48;
  layout.carry = static_cast<double>(state.carry) * 0x1p-48;
  layout.block_start = 0;
  layout.short_lag = kShortLagOffset;
  layout.last_read = state.returned - 1;
  layout.luxury = Ranlxd1::kStepsPerBlock;
}

[[noreturn]] void wrong_type(const gsl_rng* generator) {
  throw std::invalid_argument(std::string("not a ranlxd1 generator: ") + gsl_rng_name(generator));
}

}  // namespace

const gsl_rng_type* ranlxd1_gsl_type() { return &kRanlxd1Type; }

Ranlxd1State ranlxd1_state_of(const gsl_rng* generator) {
  if (generator->type == &kRanlxd1Type) return generator_of(generator->state).state();
  if (generator->type != gsl_rng_ranlxd1) wrong_type(generator);
  return state_from_layout(layout_of(generator));
}

void set_ranlxd1_state(gsl_rng* generator, const Ranlxd1State& state) {
  if (generator->type == &kRanlxd1Type) {
    generator_of(generator->state).set_state(state);
    return;
  }
  if (generator->type != gsl_rng_ranlxd1) wrong_type(generator);
  check_ranlxd1_state(state);
  layout_from_state(state, layout_of(generator));
}

}  // namespace mvl
