#pragma once

#include "dirac/dirac_operator_interface.hpp"

namespace mvl {

// The standardised third moment of the spectrum of D,
//   s3 = <lambda^3> / <lambda^2>^(3/2)   (means over the d N^2 eigenvalues),
// 0 for D = 0. It is odd under D -> -D, so it measures the breaking of that
// symmetry where a configuration can break it (odd p + q).
//
// For type (1, 0) the eigenvalues of D are h_i + h_j (h those of H), so with
// the traces t_k = tr H^k
//   Tr D^2 = 2 N t_2 + 2 t_1^2,   Tr D^3 = 2 N t_3 + 6 t_1 t_2,
// and no eigen-decomposition is needed; every other type diagonalises D.
double spectral_skewness(const IDiracOperator& dirac);

}  // namespace mvl
