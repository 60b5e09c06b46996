#pragma once

#include <armadillo>

namespace mvl {

// Exact Hermitian test, without tolerance: the matrix is square, every diagonal
// entry has imaginary part exactly 0.0 (NaN fails), and M(r, c) == conj(M(c, r))
// for every mirrored pair. Gamma matrices and their products hold only
// 0, +-1 and +-i, so the test never meets rounding there.
bool is_exactly_hermitian(const arma::cx_mat& m);

}  // namespace mvl
