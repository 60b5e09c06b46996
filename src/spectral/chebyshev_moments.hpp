#pragma once

#include <armadillo>

#include "dirac/dirac_operator_interface.hpp"

namespace mvl {

// Chebyshev moments mu_n(z) = z^H T_n(H) z, n = 0 .. count - 1, of
// H = (D - center) / half_width for every probe z (columns of `probes`);
// returns a count x probes matrix. Real up to rounding, since H is Hermitian.
// With the recurrence r_0 = z, r_1 = H z, r_(n+1) = 2 H r_n - r_(n-1) and the
// identity 2 T_m T_n = T_(m+n) + T_|m-n|,
//   mu_2n = 2 r_n^H r_n - mu_0,   mu_(2n+1) = 2 r_(n+1)^H r_n - mu_1,
// so count moments take about count / 2 products with D.
// The spectrum of D must lie in [center - half_width, center + half_width]:
// outside it T_n grows like cosh(n arccosh |x|). std::invalid_argument for
// count < 1, half_width <= 0 or probes without d N^2 rows.
arma::mat chebyshev_moments(const IDiracOperator& dirac, const arma::cx_mat& probes, double center, double half_width,
                            int count);

}  // namespace mvl
