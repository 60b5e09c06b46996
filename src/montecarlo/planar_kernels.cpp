#include "montecarlo/planar_kernels.hpp"

#include <cstring>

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

[[gnu::always_inline]] inline void add_column_block(ColumnDot& dot, const double* c, const double* p,
                                                    std::size_t padded, std::size_t k) {
  const lanes c_re = load(c + k), c_im = load(c + padded + k);
  const lanes p_re = load(p + k), p_im = load(p + padded + k);
  dot.same += c_re * p_re + c_im * p_im;
  dot.cross += c_re * p_im - c_im * p_re;
}

// Blocks > 0 fixes the number of four-row blocks, so that the loop unrolls;
// Blocks = 0 reads it from `padded`.
template <std::size_t Blocks>
[[gnu::always_inline]] inline ColumnDot column_dot(const double* c, const double* p, std::size_t padded) {
  ColumnDot dot{broadcast(0.0), broadcast(0.0)};
  if constexpr (Blocks > 0) {
    for (std::size_t block = 0; block < Blocks; ++block) add_column_block(dot, c, p, padded, block * kLanes);
  } else {
    for (std::size_t k = 0; k < padded; k += kLanes) add_column_block(dot, c, p, padded, k);
  }
  return dot;
}

[[gnu::always_inline]] inline double sum_lanes(lanes x) { return (x[0] + x[1]) + (x[2] + x[3]); }

// The weighted dots are gathered lane by lane over the terms and summed
// across lanes once at the end.
template <std::size_t Blocks>
[[gnu::always_inline]] inline std::complex<double> weighted_entry_sum_body(const double* store,
                                                                          const ProductTerm* terms,
                                                                          std::size_t count, std::size_t padded,
                                                                          std::size_t r, std::size_t s) {
  const std::size_t column = 2 * padded;
  lanes sum_re = broadcast(0.0), sum_im = broadcast(0.0);
  for (std::size_t t = 0; t < count; ++t) {
    const ProductTerm& term = terms[t];
    const ColumnDot x =
        column_dot<Blocks>(store + term.hermitian + r * column, store + term.product + s * column, padded);
    const lanes w_re = broadcast(term.w_re), w_im = broadcast(term.w_im);
    sum_re += w_re * x.same - w_im * x.cross;
    sum_im += w_re * x.cross + w_im * x.same;
  }
  return {sum_lanes(sum_re), sum_lanes(sum_im)};
}

// Unrolled for N up to 32, the sizes where the per-term overhead matters.
[[gnu::always_inline]] inline std::complex<double> weighted_entry_sum_dispatch(const double* store,
                                                                              const ProductTerm* terms,
                                                                              std::size_t count, std::size_t padded,
                                                                              std::size_t r, std::size_t s) {
  switch (padded / kLanes) {
    case 1: return weighted_entry_sum_body<1>(store, terms, count, padded, r, s);
    case 2: return weighted_entry_sum_body<2>(store, terms, count, padded, r, s);
    case 3: return weighted_entry_sum_body<3>(store, terms, count, padded, r, s);
    case 4: return weighted_entry_sum_body<4>(store, terms, count, padded, r, s);
    case 5: return weighted_entry_sum_body<5>(store, terms, count, padded, r, s);
    case 6: return weighted_entry_sum_body<6>(store, terms, count, padded, r, s);
    case 7: return weighted_entry_sum_body<7>(store, terms, count, padded, r, s);
    case 8: return weighted_entry_sum_body<8>(store, terms, count, padded, r, s);
    default: return weighted_entry_sum_body<0>(store, terms, count, padded, r, s);
  }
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

#if defined(__x86_64__)
__attribute__((target("avx"))) std::complex<double> weighted_entry_sum_avx(const double* store,
                                                                          const ProductTerm* terms,
                                                                          std::size_t count, std::size_t padded,
                                                                          std::size_t r, std::size_t s) {
  return weighted_entry_sum_dispatch(store, terms, count, padded, r, s);
}

__attribute__((target("avx"))) void add_scaled_column_avx(double* y, const double* x, std::complex<double> a,
                                                          std::size_t padded) {
  add_scaled_column_body(y, x, a, padded);
}

const bool kHasAvx = __builtin_cpu_supports("avx");
#endif

}  // namespace

std::complex<double> weighted_entry_sum_portable(const double* store, const ProductTerm* terms, std::size_t count,
                                                 std::size_t padded, std::size_t r, std::size_t s) {
  return weighted_entry_sum_dispatch(store, terms, count, padded, r, s);
}

std::complex<double> weighted_entry_sum(const double* store, const ProductTerm* terms, std::size_t count,
                                        std::size_t padded, std::size_t r, std::size_t s) {
#if defined(__x86_64__)
  if (kHasAvx) return weighted_entry_sum_avx(store, terms, count, padded, r, s);
#endif
  return weighted_entry_sum_portable(store, terms, count, padded, r, s);
}

void add_scaled_column(double* y, const double* x, std::complex<double> a, std::size_t padded) {
#if defined(__x86_64__)
  if (kHasAvx) return add_scaled_column_avx(y, x, a, padded);
#endif
  add_scaled_column_body(y, x, a, padded);
}

}  // namespace mvl::planar
