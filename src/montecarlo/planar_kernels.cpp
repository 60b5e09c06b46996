#include "montecarlo/planar_kernels.hpp"

#include <array>
#include <cstring>
#include <utility>

namespace mvl::planar {

namespace {

typedef double lanes __attribute__((vector_size(32)));

[[gnu::always_inline]] inline lanes load(const double* source) {
  lanes value;
  std::memcpy(&value, source, sizeof value);
  return value;
}

[[gnu::always_inline]] inline lanes broadcast(double x) { return lanes{x, x, x, x}; }

// With c = C(k, r) and p = P(k, s), conj(c) p = (c_re p_re + c_im p_im) + i (c_re p_im - c_im p_re):
// `same` and `cross` gather the two parts lane by lane over the column.
struct ColumnDot {
  lanes same, cross;
};

template <bool First>
[[gnu::always_inline]] inline void add_column_block(ColumnDot& dot, const double* c, const double* p,
                                                    std::size_t padded, std::size_t k) {
  const lanes c_re = load(c + k), c_im = load(c + padded + k);
  const lanes p_re = load(p + k), p_im = load(p + padded + k);
  if constexpr (First) {
    dot.same = c_re * p_re + c_im * p_im;
    dot.cross = c_re * p_im - c_im * p_re;
  } else {
    dot.same += c_re * p_re + c_im * p_im;
    dot.cross += c_re * p_im - c_im * p_re;
  }
}

// Blocks > 0 fixes the number of four-row blocks, so that the loop unrolls;
// Blocks = 0 reads it from `padded`, which is at least four.
template <std::size_t Blocks>
[[gnu::always_inline]] inline ColumnDot column_dot(const double* c, const double* p, std::size_t padded) {
  ColumnDot dot;
  add_column_block<true>(dot, c, p, padded, 0);
  if constexpr (Blocks > 0) {
    for (std::size_t block = 1; block < Blocks; ++block) add_column_block<false>(dot, c, p, padded, block * kLanes);
  } else {
    for (std::size_t k = kLanes; k < padded; k += kLanes) add_column_block<false>(dot, c, p, padded, k);
  }
  return dot;
}

[[gnu::always_inline]] inline double sum_lanes(lanes x) { return (x[0] + x[1]) + (x[2] + x[3]); }

// Adds w X of one term: w X adds w same + i w cross, and i w X adds
// -w cross + i w same.
template <std::size_t Blocks, bool Imaginary>
[[gnu::always_inline]] inline void add_weighted_dot(lanes& sum_re, lanes& sum_im, const double* c, const double* p,
                                                    const ProductTerm& term, std::size_t padded) {
  const ColumnDot x = column_dot<Blocks>(c + term.hermitian, p + term.product, padded);
  const lanes w = broadcast(term.weight);
  if constexpr (Imaginary) {
    sum_re -= w * x.cross;
    sum_im += w * x.same;
  } else {
    sum_re += w * x.same;
    sum_im += w * x.cross;
  }
}

// Even and odd terms go to separate sums, so that consecutive terms do not
// wait on each other.
template <std::size_t Blocks, bool Imaginary>
[[gnu::always_inline]] inline void add_weighted_dots(lanes (&sum_re)[2], lanes (&sum_im)[2], const double* c,
                                                     const double* p, const std::vector<ProductTerm>& terms,
                                                     std::size_t padded) {
  lanes even_re = sum_re[0], even_im = sum_im[0], odd_re = sum_re[1], odd_im = sum_im[1];
  std::size_t t = 0;
  for (; t + 1 < terms.size(); t += 2) {
    add_weighted_dot<Blocks, Imaginary>(even_re, even_im, c, p, terms[t], padded);
    add_weighted_dot<Blocks, Imaginary>(odd_re, odd_im, c, p, terms[t + 1], padded);
  }
  if (t < terms.size()) add_weighted_dot<Blocks, Imaginary>(even_re, even_im, c, p, terms[t], padded);
  sum_re[0] = even_re;
  sum_im[0] = even_im;
  sum_re[1] = odd_re;
  sum_im[1] = odd_im;
}

// The lanes are summed once, at the end.
template <std::size_t Blocks>
[[gnu::always_inline]] inline std::complex<double> weighted_entry_sum_body(const double* store,
                                                                          const ProductTerms& terms,
                                                                          std::size_t padded, std::size_t r,
                                                                          std::size_t s) {
  const std::size_t column = 2 * padded;
  const double* c = store + r * column;
  const double* p = store + s * column;
  lanes sum_re[2] = {broadcast(0.0), broadcast(0.0)}, sum_im[2] = {broadcast(0.0), broadcast(0.0)};
  add_weighted_dots<Blocks, false>(sum_re, sum_im, c, p, terms.real, padded);
  add_weighted_dots<Blocks, true>(sum_re, sum_im, c, p, terms.imaginary, padded);
  return {sum_lanes(sum_re[0] + sum_re[1]), sum_lanes(sum_im[0] + sum_im[1])};
}

// Element by element, so the vector width does not change the result.
[[gnu::always_inline]] inline void add_scaled_column_body(double* y, const double* x, std::complex<double> a,
                                                          std::size_t padded) {
  const lanes a_re = broadcast(a.real()), a_im = broadcast(a.imag());
  for (std::size_t k = 0; k < padded; k += kLanes) {
    const lanes x_re = load(x + k), x_im = load(x + padded + k);
    const lanes y_re = load(y + k) + (a_re * x_re - a_im * x_im);
    const lanes y_im = load(y + padded + k) + (a_re * x_im + a_im * x_re);
    std::memcpy(y + k, &y_re, sizeof y_re);
    std::memcpy(y + padded + k, &y_im, sizeof y_im);
  }
}

// One function per block count, each with registers of its own, unrolled for
// N up to 32 where the per-term overhead matters; entry 0 takes any size.
using EntrySum = std::complex<double> (*)(const double*, const ProductTerms&, std::size_t, std::size_t, std::size_t);
constexpr std::size_t kUnrolledBlocks = 8;

template <std::size_t Blocks>
std::complex<double> entry_sum_portable(const double* store, const ProductTerms& terms, std::size_t padded,
                                        std::size_t r, std::size_t s) {
  return weighted_entry_sum_body<Blocks>(store, terms, padded, r, s);
}

template <std::size_t... Blocks>
constexpr std::array<EntrySum, sizeof...(Blocks)> portable_sums(std::index_sequence<Blocks...>) {
  return {entry_sum_portable<Blocks>...};
}

const std::array<EntrySum, kUnrolledBlocks + 1> kPortableSums =
    portable_sums(std::make_index_sequence<kUnrolledBlocks + 1>());

EntrySum pick(const std::array<EntrySum, kUnrolledBlocks + 1>& sums, std::size_t padded) {
  const std::size_t blocks = padded / kLanes;
  return sums[blocks <= kUnrolledBlocks ? blocks : 0];
}

#if defined(__x86_64__)
template <std::size_t Blocks>
__attribute__((target("avx"))) std::complex<double> entry_sum_avx(const double* store, const ProductTerms& terms,
                                                                  std::size_t padded, std::size_t r,
                                                                  std::size_t s) {
  return weighted_entry_sum_body<Blocks>(store, terms, padded, r, s);
}

template <std::size_t... Blocks>
constexpr std::array<EntrySum, sizeof...(Blocks)> avx_sums(std::index_sequence<Blocks...>) {
  return {entry_sum_avx<Blocks>...};
}

const std::array<EntrySum, kUnrolledBlocks + 1> kAvxSums = avx_sums(std::make_index_sequence<kUnrolledBlocks + 1>());

__attribute__((target("avx"))) void add_scaled_column_avx(double* y, const double* x, std::complex<double> a,
                                                          std::size_t padded) {
  add_scaled_column_body(y, x, a, padded);
}

const bool kHasAvx = __builtin_cpu_supports("avx");
#endif

}  // namespace

void ProductTerms::add(std::size_t hermitian, std::size_t product, std::complex<double> w) {
  if (w.real() != 0.0) real.push_back({hermitian, product, w.real()});
  if (w.imag() != 0.0) imaginary.push_back({hermitian, product, w.imag()});
}

std::complex<double> weighted_entry_sum_portable(const double* store, const ProductTerms& terms,
                                                 std::size_t padded, std::size_t r, std::size_t s) {
  return pick(kPortableSums, padded)(store, terms, padded, r, s);
}

std::complex<double> weighted_entry_sum(const double* store, const ProductTerms& terms, std::size_t padded,
                                        std::size_t r, std::size_t s) {
#if defined(__x86_64__)
  if (kHasAvx) return pick(kAvxSums, padded)(store, terms, padded, r, s);
#endif
  return weighted_entry_sum_portable(store, terms, padded, r, s);
}

void add_scaled_column(double* y, const double* x, std::complex<double> a, std::size_t padded) {
#if defined(__x86_64__)
  if (kHasAvx) return add_scaled_column_avx(y, x, a, padded);
#endif
  add_scaled_column_body(y, x, a, padded);
}

}  // namespace mvl::planar
