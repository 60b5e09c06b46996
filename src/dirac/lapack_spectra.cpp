/*
 * Computes spectra by calling LAPACK directly on private copies of the input. Each routine copies
 * its matrix into a padded buffer, calls LAPACK once with lwork = -1 to learn the workspace size,
 * allocates it, and calls again to do the work. A non-zero info from either call becomes an
 * exception. Results are cut back to their true length, so the padding never reaches the caller,
 * and empty input returns before LAPACK is called.
 */
#include "dirac/lapack_spectra.hpp"

#include <algorithm>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <vector>

extern "C" {
// Fortran routines: every argument goes by pointer, and matrices are stored by column, as
// Armadillo stores them.
void zheev_(const char* jobz, const char* uplo, const int* n, std::complex<double>* a, const int* lda, double* w,
            std::complex<double>* work, const int* lwork, double* rwork, int* info);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
            const int* lwork, int* info);
void zgesdd_(const char* jobz, const int* m, const int* n, std::complex<double>* a, const int* lda, double* s,
             std::complex<double>* u, const int* ldu, std::complex<double>* vt, const int* ldvt,
             std::complex<double>* work, const int* lwork, double* rwork, int* iwork, int* info);
}

namespace mvl {

namespace {

// Entries of padding after every array: two columns of the matrix and then
// some. The reads past the end seen from the matrix-vector kernels stay within
// the column beyond the last one.
template <class Matrix>
std::size_t padding(const Matrix& matrix) { return 2 * static_cast<std::size_t>(matrix.n_rows) + 64; }

// The extra entries follow the real ones and, like them, start at zero; LAPACK is told only the
// real size.
template <class T>
std::vector<T> padded(std::size_t size, std::size_t extra) {
  return std::vector<T>(size + extra);
}

// LAPACK overwrites its input, so the const matrix is copied. A 100 x 100 matrix gives 10000
// entries followed by 264 of padding.
template <class Matrix>
std::vector<typename Matrix::elem_type> padded_copy(const Matrix& matrix) {
  std::vector<typename Matrix::elem_type> copy = padded<typename Matrix::elem_type>(matrix.n_elem, padding(matrix));
  std::copy(matrix.begin(), matrix.end(), copy.begin());
  return copy;
}

[[noreturn]] void throw_failed() { throw std::runtime_error("eig_sym(): decomposition failed"); }

// The query reports the best size as a floating-point number, in the real part for complex
// routines. The floor of 1 keeps lwork from being -1, which would ask for another query.
int workspace_size(const std::complex<double>& query) { return std::max(1, static_cast<int>(query.real())); }
int workspace_size(double query) { return std::max(1, static_cast<int>(query)); }

// zheev on a padded copy of `matrix`; with jobz = 'V' the copy is overwritten
// by the orthonormal eigenvectors (in columns, in the order of the values).
arma::vec run_zheev(const char* jobz, const arma::cx_mat& matrix, std::vector<std::complex<double>>& a) {
  const int n = static_cast<int>(matrix.n_rows);
  a = padded_copy(matrix);
  const std::size_t extra = padding(matrix);
  std::vector<double> w = padded<double>(static_cast<std::size_t>(n), extra);
  // zheev needs 3n - 2 reals here: 1 for n = 1, 298 for n = 100.
  std::vector<double> rwork = padded<double>(static_cast<std::size_t>(std::max(1, 3 * n - 2)), extra);
  std::complex<double> query;
  int lwork = -1, info = 0;
  zheev_(jobz, "U", &n, a.data(), &n, w.data(), &query, &lwork, rwork.data(), &info);
  if (info != 0) throw_failed();
  lwork = workspace_size(query);
  std::vector<std::complex<double>> work = padded<std::complex<double>>(static_cast<std::size_t>(lwork), extra);
  // The query left the matrix in a untouched; this call destroys it or, for V, replaces it with
  // the eigenvectors.
  zheev_(jobz, "U", &n, a.data(), &n, w.data(), work.data(), &lwork, rwork.data(), &info);
  if (info != 0) throw_failed();
  return arma::vec(w.data(), static_cast<arma::uword>(n));
}

}  // namespace

arma::vec hermitian_eigenvalues(const arma::cx_mat& matrix) {
  if (matrix.n_rows == 0) return arma::vec();
  std::vector<std::complex<double>> a;
  return run_zheev("N", matrix, a);
}

arma::vec symmetric_eigenvalues(const arma::mat& matrix) {
  const int n = static_cast<int>(matrix.n_rows);
  if (n == 0) return arma::vec();
  std::vector<double> a = padded_copy(matrix);
  const std::size_t extra = padding(matrix);
  std::vector<double> w = padded<double>(static_cast<std::size_t>(n), extra);
  double query = 0.0;
  int lwork = -1, info = 0;
  dsyev_("N", "U", &n, a.data(), &n, w.data(), &query, &lwork, &info);
  if (info != 0) throw_failed();
  lwork = workspace_size(query);
  std::vector<double> work = padded<double>(static_cast<std::size_t>(lwork), extra);
  dsyev_("N", "U", &n, a.data(), &n, w.data(), work.data(), &lwork, &info);
  if (info != 0) throw_failed();
  return arma::vec(w.data(), static_cast<arma::uword>(n));
}

void hermitian_eigensystem(const arma::cx_mat& matrix, arma::vec& values, arma::cx_mat& vectors) {
  vectors.set_size(matrix.n_rows, matrix.n_rows);
  if (matrix.n_rows == 0) {
    values.reset();
    return;
  }
  std::vector<std::complex<double>> a;
  values = run_zheev("V", matrix, a);
  // The buffer is longer than vectors by the padding, so the copy stops at n_elem. Both are stored
  // by column, which keeps eigenvector j in column j.
  std::copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(matrix.n_elem), vectors.begin());
}

arma::vec singular_values(const arma::cx_mat& matrix) {
  const int m = static_cast<int>(matrix.n_rows), n = static_cast<int>(matrix.n_cols);
  const int k = std::min(m, n);
  if (k == 0) return arma::vec();
  std::vector<std::complex<double>> a = padded_copy(matrix);
  const std::size_t extra = padding(matrix);
  std::vector<double> s = padded<double>(static_cast<std::size_t>(k), extra);
  // Work sizes of zgesdd for values only: 7k reals and 8k integers, so 70 and 80 for k = 10.
  std::vector<double> rwork = padded<double>(static_cast<std::size_t>(7 * k), extra);
  std::vector<int> iwork = padded<int>(static_cast<std::size_t>(8 * k), extra);
  // With N neither U nor V^H is written, so one dummy buffer serves both; their leading dimensions
  // must still be at least 1.
  std::vector<std::complex<double>> unused = padded<std::complex<double>>(1, extra);
  const int one = 1;
  std::complex<double> query;
  int lwork = -1, info = 0;
  zgesdd_("N", &m, &n, a.data(), &m, s.data(), unused.data(), &one, unused.data(), &one, &query, &lwork,
          rwork.data(), iwork.data(), &info);
  if (info != 0) throw_failed();
  lwork = workspace_size(query);
  std::vector<std::complex<double>> work = padded<std::complex<double>>(static_cast<std::size_t>(lwork), extra);
  zgesdd_("N", &m, &n, a.data(), &m, s.data(), unused.data(), &one, unused.data(), &one, work.data(), &lwork,
          rwork.data(), iwork.data(), &info);
  if (info != 0) throw_failed();
  return arma::vec(s.data(), static_cast<arma::uword>(k));
}

}  // namespace mvl
