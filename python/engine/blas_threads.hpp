#pragma once

namespace mvl::python {

// Keeps the system OpenBLAS, which the library's LAPACK calls use, on one
// thread while at least one guard lives. The eigenvalue moves diagonalise
// matrices of side N (tens), where OpenBLAS's own threads cost more than
// they give (0.9 ms against 0.28 ms per sweep at N = 20) and, under the
// replica threads, compete with them for the cores. The previous setting is
// restored when the last guard goes. Without OpenBLAS (another BLAS behind
// LAPACK) the guard does nothing. NumPy's wheels bring their own OpenBLAS,
// which this does not touch. A guard made with `engaged` false does nothing.
class SingleThreadedBlas {
 public:
  explicit SingleThreadedBlas(bool engaged = true);
  ~SingleThreadedBlas();
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

 private:
  bool engaged;
};

}  // namespace mvl::python
