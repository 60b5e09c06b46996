#pragma once

#include <complex>
#include <cstddef>
#include <new>
#include <vector>

// Kernels over matrices kept in planar layout: an N x N complex matrix is
// stored column by column, each column as its N real parts followed by its N
// imaginary parts, both padded with zeros to `padded` = N rounded up to a
// multiple of four. Column s of the matrix at offset o thus starts at
// o + 2 padded s, and four consecutive rows fill one 256-bit vector.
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

// One term w X(r, s) of a weighted sum over products X = C P of a Hermitian
// matrix C and a matrix P, both in planar layout at the given offsets, with a
// real weight w or an imaginary weight i w.
struct ProductTerm {
  std::size_t hermitian;  // offset of C
  std::size_t product;    // offset of P
  double weight;          // w
};

// The terms of one sum, by the kind of their weight.
struct ProductTerms {
  std::vector<ProductTerm> real, imaginary;
  // Adds w X with a complex w, as a real and an imaginary term.
  void add(std::size_t hermitian, std::size_t product, std::complex<double> w);
};

// sum_t w_t X_t(r, s). With C Hermitian, X(r, s) = sum_k conj(C(k, r)) P(k, s)
// is a dot product of two stored columns.
//
// On processors with AVX the four lanes run in 256-bit registers, elsewhere in
// pairs of 128-bit ones; every lane sees the same operations in the same
// order (no fused multiply-add), so both give identical results.
std::complex<double> weighted_entry_sum(const double* store, const ProductTerms& terms, std::size_t padded,
                                        std::size_t r, std::size_t s);

// The same sum without AVX, whatever the processor: the reference that
// weighted_entry_sum must match to the last bit.
std::complex<double> weighted_entry_sum_portable(const double* store, const ProductTerms& terms,
                                                 std::size_t padded, std::size_t r, std::size_t s);

// Adds a x to y, for planar columns x and y of `padded` rows.
void add_scaled_column(double* y, const double* x, std::complex<double> a, std::size_t padded);

}  // namespace mvl::planar
