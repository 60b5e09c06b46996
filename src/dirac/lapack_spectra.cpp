#include "dirac/lapack_spectra.hpp"

#include <algorithm>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <vector>

// LAPACK is called through Armadillo's layer (arma::lapack), which declares
// each routine once, with the hidden lengths of its character arguments where
// the Fortran ABI has them; a second declaration here with another prototype
// is an error for clang. Its arguments are pointers to writable values, as
// Fortran passes them.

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
arma::vec run_zheev(char jobz, const arma::cx_mat& matrix, std::vector<std::complex<double>>& a) {
  const int n = static_cast<int>(matrix.n_rows);
  a = padded_copy(matrix);
  const std::size_t extra = padding(matrix);
  std::vector<double> w = padded<double>(static_cast<std::size_t>(n), extra);
  std::vector<double> rwork = padded<double>(static_cast<std::size_t>(std::max(1, 3 * n - 2)), extra);
  std::complex<double> query;
  int n_arg = n, lwork = -1, info = 0;
  char uplo = 'U';
  arma::lapack::heev(&jobz, &uplo, &n_arg, a.data(), &n_arg, w.data(), &query, &lwork, rwork.data(), &info);
  if (info != 0) throw_failed();
  lwork = workspace_size(query);
  std::vector<std::complex<double>> work = padded<std::complex<double>>(static_cast<std::size_t>(lwork), extra);
  arma::lapack::heev(&jobz, &uplo, &n_arg, a.data(), &n_arg, w.data(), work.data(), &lwork, rwork.data(), &info);
  if (info != 0) throw_failed();
  return arma::vec(w.data(), static_cast<arma::uword>(n));
}

}  // namespace

arma::vec hermitian_eigenvalues(const arma::cx_mat& matrix) {
  if (matrix.n_rows == 0) return arma::vec();
  std::vector<std::complex<double>> a;
  return run_zheev('N', matrix, a);
}

arma::vec symmetric_eigenvalues(const arma::mat& matrix) {
  const int n = static_cast<int>(matrix.n_rows);
  if (n == 0) return arma::vec();
  std::vector<double> a = padded_copy(matrix);
  const std::size_t extra = padding(matrix);
  std::vector<double> w = padded<double>(static_cast<std::size_t>(n), extra);
  double query = 0.0;
  int n_arg = n, lwork = -1, info = 0;
  char jobz = 'N', uplo = 'U';
  arma::lapack::syev(&jobz, &uplo, &n_arg, a.data(), &n_arg, w.data(), &query, &lwork, &info);
  if (info != 0) throw_failed();
  lwork = workspace_size(query);
  std::vector<double> work = padded<double>(static_cast<std::size_t>(lwork), extra);
  arma::lapack::syev(&jobz, &uplo, &n_arg, a.data(), &n_arg, w.data(), work.data(), &lwork, &info);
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
  values = run_zheev('V', matrix, a);
  std::copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(matrix.n_elem), vectors.begin());
}

arma::vec singular_values(const arma::cx_mat& matrix) {
  const int m = static_cast<int>(matrix.n_rows), n = static_cast<int>(matrix.n_cols);
  const int k = std::min(m, n);
  if (k == 0) return arma::vec();
  std::vector<std::complex<double>> a = padded_copy(matrix);
  const std::size_t extra = padding(matrix);
  std::vector<double> s = padded<double>(static_cast<std::size_t>(k), extra);
  std::vector<double> rwork = padded<double>(static_cast<std::size_t>(7 * k), extra);
  std::vector<int> iwork = padded<int>(static_cast<std::size_t>(8 * k), extra);
  std::vector<std::complex<double>> unused = padded<std::complex<double>>(1, extra);
  int m_arg = m, n_arg = n, one = 1, lwork = -1, info = 0;
  char jobz = 'N';
  std::complex<double> query;
  arma::lapack::cx_gesdd(&jobz, &m_arg, &n_arg, a.data(), &m_arg, s.data(), unused.data(), &one, unused.data(), &one,
                         &query, &lwork, rwork.data(), iwork.data(), &info);
  if (info != 0) throw_failed();
  lwork = workspace_size(query);
  std::vector<std::complex<double>> work = padded<std::complex<double>>(static_cast<std::size_t>(lwork), extra);
  arma::lapack::cx_gesdd(&jobz, &m_arg, &n_arg, a.data(), &m_arg, s.data(), unused.data(), &one, unused.data(), &one,
                         work.data(), &lwork, rwork.data(), iwork.data(), &info);
  if (info != 0) throw_failed();
  return arma::vec(s.data(), static_cast<arma::uword>(k));
}

}  // namespace mvl
