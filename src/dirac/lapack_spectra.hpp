#pragma once

#include <armadillo>

namespace mvl {

// Eigenvalues of a Hermitian matrix (LAPACK zheev, eigenvalues only, upper
// triangle; ascending) and singular values of a square matrix (zgesdd, values
// only; descending), with every array handed to LAPACK followed by unused
// padding. Some optimised BLAS kernels that LAPACK calls read a few bytes past
// the end of a matrix; when the matrix is the last block of the heap that read
// can fall on an unmapped page and crash the process, which the padding
// prevents. All throw std::runtime_error("eig_sym(): decomposition failed")
// when LAPACK reports a failure.
arma::vec hermitian_eigenvalues(const arma::cx_mat& matrix);
// Eigenvalues of a real symmetric matrix (LAPACK dsyev, eigenvalues only,
// upper triangle; ascending), padded likewise: about a quarter of the work of
// zheev on a complex matrix of the same side.
arma::vec symmetric_eigenvalues(const arma::mat& matrix);
arma::vec singular_values(const arma::cx_mat& matrix);
// Eigenvalues (ascending) and orthonormal eigenvectors (the columns of
// `vectors`, in the same order) of a Hermitian matrix, by zheev on the upper
// triangle, padded likewise.
void hermitian_eigensystem(const arma::cx_mat& matrix, arma::vec& values, arma::cx_mat& vectors);

}  // namespace mvl
