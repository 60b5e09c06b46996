#pragma once

#include <armadillo>

namespace mvl {

class IRng;

// Overwrites the square matrix m with a Gaussian Hermitian matrix: N(0, 1) on
// the diagonal and (a + i b)/sqrt2 off it, a and b N(0, 1), so that
// exp(-tr(m^2)/2) is its density. Variates are drawn row by row: for
// l = 0 .. N - 1, first m(l, l), then a and b of m(l, c) for c = l + 1 .. N - 1.
// The result is exactly Hermitian.
void fill_gaussian_hermitian(IRng& rng, arma::cx_mat& m);

}  // namespace mvl
