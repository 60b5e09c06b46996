#include "montecarlo/swb_integer.hpp"

#include <algorithm>
#include <cstddef>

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

// T mod m for T < m^2 given as 24 digits, using b^12 = b^5 - 1 (mod m).
Digits reduce(const std::array<std::uint64_t, 2 * kDigits>& t) {
  // U = L + H (b^5 - 1) with T = L + H b^12: U <= (b^12 - 1) b^5 < b^17.
  std::array<std::int64_t, kDigits + kShortLag> u{};
  for (int k = 0; k < kDigits + kShortLag; ++k) {
    std::int64_t d = k < kDigits ? static_cast<std::int64_t>(t[k]) - static_cast<std::int64_t>(t[kDigits + k]) : 0;
    if (k >= kShortLag) d += static_cast<std::int64_t>(t[kDigits + k - kShortLag]);
    u[k] = d;
  }
  carry_through(u);
  // Once more with the high part H' = U div b^12 < b^5: V < b^12 + b^10 < 2m.
  std::array<std::int64_t, kDigits> v{};
  for (int k = 0; k < kDigits; ++k) {
    std::int64_t d = u[k];
    if (k < kShortLag) d -= u[kDigits + k];
    if (k >= kShortLag && k < 2 * kShortLag) d += u[kDigits + k - kShortLag];
    v[k] = d;
  }
  const std::int64_t v_top = carry_through(v);
  // V - m = V + (b^5 - 1) - b^12: keep it when it is not negative.
  std::array<std::int64_t, kDigits> w = v;
  for (int k = 0; k < kShortLag; ++k) w[k] += static_cast<std::int64_t>(kDigitMask);
  const std::int64_t w_top = carry_through(w);
  return low_digits(v_top + w_top >= 1 ? w : v);
}

Digits one() {
  Digits out{};
  out[0] = 1;
  return out;
}

Digits power(Digits base, int k) {
  Digits out = one();
  for (; k > 0; k >>= 1) {
    if (k & 1) out = multiply_mod(out, base);
    base = multiply_mod(base, base);
  }
  return out;
}

}  // namespace

Digits modulus() {
  Digits m{};
  m[0] = 1;
  for (int k = kShortLag; k < kDigits; ++k) m[k] = kDigitMask;  // b^12 - b^5
  return m;
}

Digits multiply_mod(const Digits& a, const Digits& c) {
  // Column sums of at most twelve products below 2^96 each fit 128 bits.
  std::array<std::uint64_t, 2 * kDigits> t{};
  Wide column = 0;
  for (int k = 0; k < 2 * kDigits - 1; ++k) {
    for (int i = std::max(0, k - kDigits + 1); i <= std::min(k, kDigits - 1); ++i) {
      column += static_cast<Wide>(a[i]) * c[k - i];
    }
    t[k] = static_cast<std::uint64_t>(column) & kDigitMask;
    column >>= kDigitBits;
  }
  t[2 * kDigits - 1] = static_cast<std::uint64_t>(column);
  return reduce(t);
}

Digits inverse_base_power(int k) {
  // b^{-1} = b^4 - b^11 (mod m), since b (b^11 - b^4) = m - 1; as a residue,
  // m + b^4 - b^11, whose signed digits carry into [0, m).
  std::array<std::int64_t, kDigits> inverse{};
  inverse[0] = 1;
  inverse[4] = 1;
  inverse[kShortLag] = -1;
  inverse[kDigits - 1] = -1;
  carry_through(inverse);  // the carry out -1 cancels the b^12 of m
  return power(low_digits(inverse), k);
}

Digits base_power(int k) {
  Digits base{};
  base[1] = 1;
  return power(base, k);
}

Digits integer_of_words(const Digits& words, std::uint64_t carry) {
  std::array<std::int64_t, kDigits> k{};
  for (int j = 0; j < kDigits; ++j) k[j] = static_cast<std::int64_t>(words[j]);
  for (int j = 0; j < kShortLag; ++j) k[j] -= static_cast<std::int64_t>(words[kDigits - kShortLag + j]);
  k[0] += static_cast<std::int64_t>(carry);
  carry_through(k);  // P - Q + c lies in [0, m]: no carry out
  return low_digits(k);
}

std::uint64_t carry_of(const Digits& k, const Digits& words) {
  const Digits without_carry = integer_of_words(words, 0);
  std::array<std::int64_t, kDigits> difference{};
  for (int j = 0; j < kDigits; ++j) {
    difference[j] = static_cast<std::int64_t>(k[j]) - static_cast<std::int64_t>(without_carry[j]);
  }
  const bool negative = carry_through(difference) != 0;
  const bool large = std::any_of(difference.begin() + 1, difference.end(), [](std::int64_t d) { return d != 0; });
  return negative || large || difference[0] > 1 ? 2 : static_cast<std::uint64_t>(difference[0]);
}

Digits next_words(const Digits& k) {
  std::array<std::int64_t, kDigits> words{};
  for (int j = 0; j < kDigits; ++j) {
    std::int64_t d = static_cast<std::int64_t>(k[j]);
    if (j >= kShortLag) d += static_cast<std::int64_t>(k[j - kShortLag]);
    if (j >= 2 * kShortLag) d += static_cast<std::int64_t>(k[j - 2 * kShortLag]);
    words[j] = -d;
  }
  carry_through(words);  // the carry out is the multiple of b^12 dropped
  return low_digits(words);
}

}  // namespace mvl::swb
