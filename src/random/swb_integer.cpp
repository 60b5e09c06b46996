#include "random/swb_integer.hpp"

#include <algorithm>
#include <cstddef>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mvl::swb {
namespace {

__extension__ typedef unsigned __int128 Wide;

// Signed digits (each well inside int64) carried into base-b digits in [0, b)
// in place; returns the signed carry out of the top digit.
template <std::size_t L>
std::int64_t carry_through(std::array<std::int64_t, L>& digits) {
  std::int64_t carry = 0;
  for (std::int64_t& digit : digits) {
    const std::int64_t sum = digit + carry;
    digit = sum & static_cast<std::int64_t>(kDigitMask);
    carry = sum >> kDigitBits;  // arithmetic shift: floor division by b
  }
  return carry;
}

Digits low_digits(const std::array<std::int64_t, kDigits>& digits) {
  Digits out;
  std::transform(digits.begin(), digits.end(), out.begin(), [](std::int64_t d) { return static_cast<std::uint64_t>(d); });
  return out;
}

constexpr int kFoldShift = kShortLag * kDigitBits;  // 2^576 = 2^240 - 1 (mod m)
constexpr int kFoldLimbs = kFoldShift / 64, kFoldBits = kFoldShift % 64;

Integer to_limbs(const Digits& digits) {
  Integer limbs{};
  for (int i = 0; i < kDigits; ++i) {
    const int bit = i * kDigitBits, limb = bit / 64, shift = bit % 64;
    limbs[limb] |= digits[i] << shift;
    if (shift + kDigitBits > 64) limbs[limb + 1] |= digits[i] >> (64 - shift);
  }
  return limbs;
}

Digits to_digits(const Integer& limbs) {
  Digits digits;
  for (int i = 0; i < kDigits; ++i) {
    const int bit = i * kDigitBits, limb = bit / 64, shift = bit % 64;
    std::uint64_t word = limbs[limb] >> shift;
    if (shift + kDigitBits > 64) word |= limbs[limb + 1] << (64 - shift);
    digits[i] = word & kDigitMask;
  }
  return digits;
}

// a + b + carry; carry becomes the carry out. On x86-64 these compile to one
// add-with-carry (subtract-with-borrow) instruction each, chained on the flag.
inline std::uint64_t add_carry(std::uint64_t a, std::uint64_t b, unsigned char& carry) {
#if defined(__x86_64__)
  unsigned long long sum;
  carry = _addcarry_u64(carry, a, b, &sum);
  return sum;
#else
  const Wide sum = static_cast<Wide>(a) + b + carry;
  carry = static_cast<unsigned char>(sum >> 64);
  return static_cast<std::uint64_t>(sum);
#endif
}

// a - b - borrow; borrow becomes the borrow out.
inline std::uint64_t sub_borrow(std::uint64_t a, std::uint64_t b, unsigned char& borrow) {
#if defined(__x86_64__)
  unsigned long long difference;
  borrow = _subborrow_u64(borrow, a, b, &difference);
  return difference;
#else
  const Wide difference = static_cast<Wide>(a) - b - borrow;
  borrow = static_cast<unsigned char>((difference >> 64) & 1);
  return static_cast<std::uint64_t>(difference);
#endif
}

// Limb k of value 2^Shift, `value` having `High` limbs.
template <int High, int Shift = kFoldShift>
std::uint64_t shifted_limb(const std::uint64_t* value, int k) {
  constexpr int kWhole = Shift / 64, kBits = Shift % 64;
  static_assert(kBits != 0, "shifts by whole limbs need no bit shift");
  const int source = k - kWhole;
  std::uint64_t limb = 0;
  if (source >= 0 && source < High) limb |= value[source] << kBits;
  if (source >= 1 && source - 1 < High) limb |= value[source - 1] >> (64 - kBits);
  return limb;
}

// low + high 2^240 - high: `high` (of `High` limbs) times 2^576 folded once
// modulo m into the nine limbs of `low`, as `Out` limbs. Not negative, since
// high 2^240 >= high; the caller makes sure it fits.
template <int High, int Out>
std::array<std::uint64_t, Out> fold(const std::uint64_t* low, const std::uint64_t* high) {
  std::array<std::uint64_t, Out> sum;
  unsigned char borrow = 0;
  for (int k = 0; k < Out; ++k) sum[k] = sub_borrow(k < kLimbs ? low[k] : 0, k < High ? high[k] : 0, borrow);
  // The borrow out is cancelled by the carry out of adding high 2^240.
  unsigned char carry = 0;
  for (int k = kFoldLimbs; k < Out; ++k) sum[k] = add_carry(sum[k], shifted_limb<High>(high, k), carry);
  return sum;
}

// T mod m for T = t < m^2.
Integer reduce(const std::array<std::uint64_t, 2 * kLimbs>& t) {
  // U = L + H (2^240 - 1) < 2^576 + 2^816 for T = L + H 2^576.
  const auto u = fold<kLimbs, kLimbs + 4>(t.data(), t.data() + kLimbs);
  // V = L' + H' (2^240 - 1) with H' = U div 2^576 <= 2^240: V < 2^576 + 2^481 < 2m.
  const auto v = fold<4, kLimbs + 1>(u.data(), u.data() + kLimbs);
  Integer out;
  std::copy(v.begin(), v.begin() + kLimbs, out.begin());
  // V >= m needs V's top 336 bits all set (m = 2^576 - 2^240 + 1), or bit 576:
  // practically never, so the exact test and subtraction sit behind this check.
  const bool top_limbs_full = (v[4] & v[5] & v[6] & v[7] & v[8]) == ~std::uint64_t{0};
  if (v[kLimbs] != 0 || top_limbs_full) {
    // V - m = W - 2^576 with W = V + 2^240 - 1: take W's low limbs when V >= m.
    Integer w;
    unsigned char carry = 0;
    for (int k = 0; k < kLimbs; ++k) {
      const std::uint64_t addend =
          k < kFoldLimbs ? ~std::uint64_t{0} : k == kFoldLimbs ? (std::uint64_t{1} << kFoldBits) - 1 : 0;
      w[k] = add_carry(v[k], addend, carry);
    }
    if (v[kLimbs] + carry >= 1) out = w;
  }
  return out;
}

Integer one() {
  Integer out{};
  out[0] = 1;
  return out;
}

Integer power(Integer base, int k) {
  Integer out = one();
  for (; k > 0; k >>= 1) {
    if (k & 1) out = multiply_mod(out, base);
    base = multiply_mod(base, base);
  }
  return out;
}

}  // namespace

Integer modulus() {
  Digits m{};
  m[0] = 1;
  for (int k = kShortLag; k < kDigits; ++k) m[k] = kDigitMask;  // b^12 - b^5
  return to_limbs(m);
}

Integer multiply_mod(const Integer& a, const Integer& c) {
  // Column by column: limb k of the product collects a_i c_{k-i} in a
  // three-limb accumulator. Fully unrolled, the accumulator stays in registers.
  std::array<std::uint64_t, 2 * kLimbs> t;
  std::uint64_t low = 0, middle = 0, high = 0;
#pragma GCC unroll 17
  for (int k = 0; k < 2 * kLimbs - 1; ++k) {
#pragma GCC unroll 9
    for (int i = std::max(0, k - kLimbs + 1); i <= std::min(k, kLimbs - 1); ++i) {
      const Wide product = static_cast<Wide>(a[i]) * c[k - i];
      unsigned char carry = 0;
      low = add_carry(low, static_cast<std::uint64_t>(product), carry);
      middle = add_carry(middle, static_cast<std::uint64_t>(product >> 64), carry);
      high += carry;
    }
    t[k] = low;
    low = middle;
    middle = high;
    high = 0;
  }
  t[2 * kLimbs - 1] = low;
  return reduce(t);
}

Integer inverse_base_power(int k) {
  // b^{-1} = b^4 - b^11 (mod m), since b (b^11 - b^4) = m - 1; as a residue,
  // m + b^4 - b^11, whose signed digits carry into [0, m).
  std::array<std::int64_t, kDigits> inverse{};
  inverse[0] = 1;
  inverse[4] = 1;
  inverse[kShortLag] = -1;
  inverse[kDigits - 1] = -1;
  carry_through(inverse);  // the carry out -1 cancels the b^12 of m
  return power(to_limbs(low_digits(inverse)), k);
}

Integer base_power(int k) {
  Digits base{};
  base[1] = 1;
  return power(to_limbs(base), k);
}

Integer integer_of_words(const Digits& words, std::uint64_t carry) {
  std::array<std::int64_t, kDigits> k{};
  for (int j = 0; j < kDigits; ++j) k[j] = static_cast<std::int64_t>(words[j]);
  for (int j = 0; j < kShortLag; ++j) k[j] -= static_cast<std::int64_t>(words[kDigits - kShortLag + j]);
  k[0] += static_cast<std::int64_t>(carry);
  carry_through(k);  // P - Q + c lies in [0, m]: no carry out
  return to_limbs(low_digits(k));
}

std::uint64_t carry_of(const Integer& k, const Digits& words) {
  const Digits k_digits = to_digits(k), without_carry = to_digits(integer_of_words(words, 0));
  std::array<std::int64_t, kDigits> difference{};
  for (int j = 0; j < kDigits; ++j) {
    difference[j] = static_cast<std::int64_t>(k_digits[j]) - static_cast<std::int64_t>(without_carry[j]);
  }
  const bool negative = carry_through(difference) != 0;
  const bool large = std::any_of(difference.begin() + 1, difference.end(), [](std::int64_t d) { return d != 0; });
  return negative || large || difference[0] > 1 ? 2 : static_cast<std::uint64_t>(difference[0]);
}

Digits next_words(const Integer& k) {
  // -K (1 + b^5 + b^10) mod b^12, with b^5 = 2^240 and b^10 = 2^480.
  Integer q = k;
  unsigned char carry = 0;
  for (int i = kFoldLimbs; i < kLimbs; ++i) q[i] = add_carry(q[i], shifted_limb<kLimbs>(k.data(), i), carry);
  constexpr int kSecondShift = 2 * kFoldShift;
  carry = 0;
  for (int i = kSecondShift / 64; i < kLimbs; ++i) {
    q[i] = add_carry(q[i], shifted_limb<kLimbs, kSecondShift>(k.data(), i), carry);
  }
  unsigned char borrow = 0;
  for (std::uint64_t& limb : q) limb = sub_borrow(0, limb, borrow);
  return to_digits(q);
}

}  // namespace mvl::swb
