#include "pricing/planar_kernels.hpp"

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

[[gnu::always_inline]] inline void store_lanes(double* target, lanes value) {
  std::memcpy(target, &value, sizeof value);
}

[[gnu::always_inline]] inline lanes broadcast(double x) { return lanes{x, x, x, x}; }

[[gnu::always_inline]] inline double sum_lanes(lanes x) { return (x[0] + x[1]) + (x[2] + x[3]); }

// With u = u_re + i u_im and p = p_re + i p_im, conj(u) p has real part
// u_re p_re + u_im p_im and imaginary part u_re p_im - u_im p_re; a real
// weight reads the first, an imaginary weight i w adds Re(i w conj(u) p) =
// w (u_im p_re - u_re p_im).
template <bool Imaginary>
[[gnu::always_inline]] inline lanes real_part_block(const double* u, const double* p, std::size_t padded,
                                                   std::size_t k) {
  const lanes u_re = load(u + k), u_im = load(u + padded + k);
  const lanes p_re = load(p + k), p_im = load(p + padded + k);
  if constexpr (Imaginary) return u_im * p_re - u_re * p_im;
  return u_re * p_re + u_im * p_im;
}

// Blocks > 0 fixes the number of four-row blocks, so that the loop unrolls;
// Blocks = 0 reads it from `padded`, which is at least four.
template <std::size_t Blocks, bool Imaginary>
[[gnu::always_inline]] inline lanes real_part_dot(const double* u, const double* p, std::size_t padded) {
  lanes dot = real_part_block<Imaginary>(u, p, padded, 0);
  if constexpr (Blocks > 0) {
    for (std::size_t block = 1; block < Blocks; ++block) dot += real_part_block<Imaginary>(u, p, padded, block * kLanes);
  } else {
    for (std::size_t k = kLanes; k < padded; k += kLanes) dot += real_part_block<Imaginary>(u, p, padded, k);
  }
  return dot;
}

// Even and odd terms go to separate sums, so that consecutive terms do not
// wait on each other.
template <std::size_t Blocks, bool Imaginary>
[[gnu::always_inline]] inline void add_weighted_dots(lanes& even, lanes& odd, const double* columns,
                                                     const double* p, const std::vector<ProductTerm>& terms,
                                                     std::size_t padded) {
  auto weighted = [&](const ProductTerm& term) {
    return broadcast(term.weight) * real_part_dot<Blocks, Imaginary>(columns + term.column, p + term.product, padded);
  };
  std::size_t t = 0;
  for (; t + 1 < terms.size(); t += 2) {
    even += weighted(terms[t]);
    odd += weighted(terms[t + 1]);
  }
  if (t < terms.size()) even += weighted(terms[t]);
}

// The lanes are summed once, at the end.
template <std::size_t Blocks>
[[gnu::always_inline]] inline double weighted_real_sum_body(const double* columns, const double* store,
                                                            const ProductTerms& terms, std::size_t padded,
                                                            std::size_t column_stride, std::size_t s) {
  const double* p = store + column_stride * s;
  lanes even = broadcast(0.0), odd = broadcast(0.0);
  add_weighted_dots<Blocks, false>(even, odd, columns, p, terms.real, padded);
  add_weighted_dots<Blocks, true>(even, odd, columns, p, terms.imaginary, padded);
  return sum_lanes(even + odd);
}

// y = a x and y += a x, element by element, so the vector width does not
// change the result. The scale comes as two doubles: a std::complex argument
// would be stored and reloaded as one vector, which stalls store forwarding.
template <bool Add>
[[gnu::always_inline]] inline void scaled_column_body(double* y, const double* x, double scale_re, double scale_im,
                                                      std::size_t padded) {
  const lanes a_re = broadcast(scale_re), a_im = broadcast(scale_im);
  for (std::size_t k = 0; k < padded; k += kLanes) {
    const lanes x_re = load(x + k), x_im = load(x + padded + k);
    lanes y_re = a_re * x_re - a_im * x_im, y_im = a_re * x_im + a_im * x_re;
    if constexpr (Add) {
      y_re = load(y + k) + y_re;
      y_im = load(y + padded + k) + y_im;
    }
    store_lanes(y + k, y_re);
    store_lanes(y + padded + k, y_im);
  }
}

[[gnu::always_inline]] inline void scale_columns_body(double* y, const double* x, std::size_t stride,
                                                      std::size_t count, double a_re, double a_im,
                                                      std::size_t padded) {
  for (std::size_t k = 0; k < count; ++k) {
    scaled_column_body<false>(y + 2 * padded * k, x + stride * k, a_re, a_im, padded);
  }
}

// One function per block count, each with registers of its own, unrolled for
// N up to 32 where the per-term overhead matters; entry 0 takes any size.
using RealSum = double (*)(const double*, const double*, const ProductTerms&, std::size_t, std::size_t, std::size_t);
constexpr std::size_t kUnrolledBlocks = 8;
using RealSums = std::array<RealSum, kUnrolledBlocks + 1>;

template <std::size_t Blocks>
double real_sum_portable(const double* columns, const double* store, const ProductTerms& terms,
                         std::size_t padded, std::size_t column_stride, std::size_t s) {
  return weighted_real_sum_body<Blocks>(columns, store, terms, padded, column_stride, s);
}

template <std::size_t... Blocks>
constexpr RealSums portable_sums(std::index_sequence<Blocks...>) {
  return {real_sum_portable<Blocks>...};
}

const RealSums kPortableSums = portable_sums(std::make_index_sequence<kUnrolledBlocks + 1>());

RealSum pick(const RealSums& sums, std::size_t padded) {
  const std::size_t blocks = padded / kLanes;
  return sums[blocks <= kUnrolledBlocks ? blocks : 0];
}

#if defined(__x86_64__)
template <std::size_t Blocks>
__attribute__((target("avx"))) double real_sum_avx(const double* columns, const double* store,
                                                   const ProductTerms& terms, std::size_t padded,
                                                   std::size_t column_stride, std::size_t s) {
  return weighted_real_sum_body<Blocks>(columns, store, terms, padded, column_stride, s);
}

template <std::size_t... Blocks>
constexpr RealSums avx_sums(std::index_sequence<Blocks...>) {
  return {real_sum_avx<Blocks>...};
}

const RealSums kAvxSums = avx_sums(std::make_index_sequence<kUnrolledBlocks + 1>());

__attribute__((target("avx"))) void add_scaled_column_avx(double* y, const double* x, double a_re, double a_im,
                                                          std::size_t padded) {
  scaled_column_body<true>(y, x, a_re, a_im, padded);
}

__attribute__((target("avx"))) void scale_columns_avx(double* y, const double* x, std::size_t stride,
                                                      std::size_t count, double a_re, double a_im,
                                                      std::size_t padded) {
  scale_columns_body(y, x, stride, count, a_re, a_im, padded);
}

// Read while static objects are being built, so the feature table is filled
// first.
const bool kHasAvx = (__builtin_cpu_init(), __builtin_cpu_supports("avx"));
#endif

}  // namespace

void ProductTerms::add(std::size_t column, std::size_t product, std::complex<double> w) {
  if (w.real() != 0.0) real.push_back({column, product, w.real()});
  if (w.imag() != 0.0) imaginary.push_back({column, product, w.imag()});
}

double weighted_real_sum_portable(const double* columns, const double* store, const ProductTerms& terms,
                                  std::size_t padded, std::size_t column_stride, std::size_t s) {
  return pick(kPortableSums, padded)(columns, store, terms, padded, column_stride, s);
}

double weighted_real_sum(const double* columns, const double* store, const ProductTerms& terms, std::size_t padded,
                         std::size_t column_stride, std::size_t s) {
#if defined(__x86_64__)
  if (kHasAvx) return pick(kAvxSums, padded)(columns, store, terms, padded, column_stride, s);
#endif
  return weighted_real_sum_portable(columns, store, terms, padded, column_stride, s);
}

void scale_columns(double* y, const double* x, std::size_t stride, std::size_t count, std::complex<double> a,
                   std::size_t padded) {
#if defined(__x86_64__)
  if (kHasAvx) return scale_columns_avx(y, x, stride, count, a.real(), a.imag(), padded);
#endif
  scale_columns_body(y, x, stride, count, a.real(), a.imag(), padded);
}

void add_scaled_column(double* y, const double* x, std::complex<double> a, std::size_t padded) {
#if defined(__x86_64__)
  if (kHasAvx) return add_scaled_column_avx(y, x, a.real(), a.imag(), padded);
#endif
  scaled_column_body<true>(y, x, a.real(), a.imag(), padded);
}

}  // namespace mvl::planar
