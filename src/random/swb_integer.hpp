#pragma once

#include <array>
#include <cstdint>

// The subtract-with-borrow recurrence of ranlxd as one integer modulo
// m = b^12 - b^5 + 1, b = 2^48.
//
// The words obey x_n = x_{n-5} - x_{n-12} - c_{n-1} + b c_n with 0 <= x_n < b
// and the borrow c_n in {0, 1}. Weighting the n-th of these equations by b^n
// and summing from n on, the borrows telescope, and as b-adic integers
//
//   sum_{j >= 0} x_{n+j} b^j = -K_n / m,   K_n = P_n - Q_n + c_{n-1},
//
// where P_n = sum_{j < 12} x_{n-12+j} b^j holds the last twelve words (oldest
// least significant) and Q_n = sum_{j < 5} x_{n-5+j} b^j the last five. K_n
// lies in [0, m]. Since m = 1 mod b, x_n = -K_n mod b and
// K_{n+1} = (K_n + m x_n) / b = K_n b^{-1} mod m: k steps of the recurrence are
// one multiplication by b^{-k} mod m, and the next twelve words are the low
// digits of -K_n / m, i.e. -K_n (1 + b^5 + b^10) mod b^12, because
// m (1 + b^5 + b^10) = 1 mod b^12. The two ends of [0, m] are fixed points:
// K = 0 (all words 0, no borrow) and K = m (all words b - 1, borrow 1); every
// other K_n stays in (0, m).
namespace mvl::swb {

constexpr int kDigits = 12;      // r, the long lag
constexpr int kShortLag = 5;     // s
constexpr int kDigitBits = 48;   // b = 2^48
constexpr std::uint64_t kDigitMask = (std::uint64_t{1} << kDigitBits) - 1;
constexpr int kLimbs = kDigits * kDigitBits / 64;

// Twelve words, or an integer in [0, b^12) as twelve base-b digits; least
// significant (oldest) first.
using Digits = std::array<std::uint64_t, kDigits>;

// An integer in [0, 2^576) = [0, b^12) as nine 64-bit limbs, least significant
// first: the form K is kept and multiplied in.
using Integer = std::array<std::uint64_t, kLimbs>;

// The modulus m.
Integer modulus();

// a c mod m, for a and c in [0, m).
Integer multiply_mod(const Integer& a, const Integer& c);

// b^{-k} mod m for k >= 0.
Integer inverse_base_power(int k);

// b^k mod m for k >= 0.
Integer base_power(int k);

// K_n of the last twelve words (oldest first, each below b) and the last borrow.
Integer integer_of_words(const Digits& words, std::uint64_t carry);

// The borrow c_{n-1} that makes K_n the integer of `words`: K_n - (P_n - Q_n),
// or a value above 1 when no borrow does.
std::uint64_t carry_of(const Integer& k, const Digits& words);

// The twelve words x_n .. x_{n+11} that follow K_n, oldest first.
Digits next_words(const Integer& k);

}  // namespace mvl::swb
