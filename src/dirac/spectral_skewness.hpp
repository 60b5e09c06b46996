#pragma once

#include <armadillo>

#include "dirac/dirac_operator_interface.hpp"

namespace mvl {

// The standardised third moment of a spectrum,
//   s3 = <lambda^3> / <lambda^2>^(3/2)   (means over the eigenvalues),
// 0 for an empty spectrum or one of zeros. It is odd under D -> -D, so it
// measures the breaking of that symmetry where a configuration can break it
// (odd p + q).
double spectral_skewness(const arma::vec& spectrum);

// s3 of the d N^2 eigenvalues of D, the same number as spectral_skewness of
// dirac.get_eigenvalues(). For type (1, 0) the eigenvalues of D are h_i + h_j
// (h those of H), so with the traces t_k = tr H^k
//   Tr D^2 = 2 N t_2 + 2 t_1^2,   Tr D^3 = 2 N t_3 + 6 t_1 t_2,
// and no eigen-decomposition is needed (equal to the spectral form up to
// rounding); every other type diagonalises D.
double spectral_skewness(const IDiracOperator& dirac);

}  // namespace mvl
