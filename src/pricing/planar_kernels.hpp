#pragma once

#include <complex>
#include <cstddef>
#include <new>
#include <vector>

// Kernels over matrices kept in planar layout: an N x N complex matrix is
// stored column by column, each column as its N real parts followed by its N
// imaginary parts, both padded with zeros to `padded` = N rounded up to a
// multiple of four, so that four consecutive rows fill one 256-bit vector.
// Where column s + 1 starts relative to column s (the column stride) is the
// caller's choice: 2 padded for one matrix on its own, more when the columns
// of several matrices are interleaved.
namespace mvl::planar {

constexpr std::size_t kLanes = 4;

inline std::size_t padded_side(std::size_t side) { return (side + kLanes - 1) / kLanes * kLanes; }

// Storage aligned to a cache line, so that no vector load straddles two lines.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T), kAlignment)); }
  void deallocate(T* pointer, std::size_t) { ::operator delete(pointer, kAlignment); }
  template <class U>
  bool operator==(const CacheLineAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const CacheLineAllocator<U>&) const { return false; }
};

using Store = std::vector<double, CacheLineAllocator<double>>;

// One term of a weighted sum of dot products u^H P(:, s) between a planar
// column u, kept in a buffer of columns, and column s of a planar matrix P in
// a store, with a real weight w or an imaginary weight i w.
struct ProductTerm {
  std::size_t column;   // offset of u in the column buffer
  std::size_t product;  // offset of column 0 of P in the store
  double weight;        // w
};

// The terms of one sum, by the kind of their weight.
struct ProductTerms {
  std::vector<ProductTerm> real, imaginary;
  // Adds a term of complex weight w, as a real and an imaginary term.
  void add(std::size_t column, std::size_t product, std::complex<double> w);
};

// Re sum_t w_t u_t^H P_t(:, s), with column s of P_t at
// store + product + column_stride s.
//
// With u = conj(a) C(:, r) for a Hermitian C, u^H P(:, s) = a (C P)(r, s): one
// entry of a product, scaled by a, for the price of a real dot product.
//
// On processors with AVX the four lanes run in 256-bit registers, elsewhere in
// pairs of 128-bit ones; every lane sees the same operations in the same
// order (no fused multiply-add), so both give identical results.
double weighted_real_sum(const double* columns, const double* store, const ProductTerms& terms, std::size_t padded,
                         std::size_t column_stride, std::size_t s);

// The same sum without AVX, whatever the processor: the reference that
// weighted_real_sum must match to the last bit.
double weighted_real_sum_portable(const double* columns, const double* store, const ProductTerms& terms,
                                  std::size_t padded, std::size_t column_stride, std::size_t s);

// Writes a x_k to y_k for k < count, for planar columns x_k at x + k stride
// and y_k at y + 2 padded k.
void scale_columns(double* y, const double* x, std::size_t stride, std::size_t count, std::complex<double> a,
                   std::size_t padded);

// Adds a x to y, for planar columns x and y of `padded` rows.
void add_scaled_column(double* y, const double* x, std::complex<double> a, std::size_t padded);

}  // namespace mvl::planar
