/*
 * Measures the asymmetry of a spectrum about zero as its mean cube over its mean square to the
 * power 3/2, without subtracting the mean.
 */
#include "dirac/spectral_skewness.hpp"

#include <cmath>
#include <complex>
#include <utility>

namespace mvl {

namespace {

// A spectrum of zeros gives 0 instead of 0/0.
double standardised(double second, double third) { return second > 0.0 ? third / std::pow(second, 1.5) : 0.0; }

}  // namespace

double spectral_skewness(const arma::vec& spectrum) {
  if (spectrum.is_empty()) return 0.0;
  const double count = static_cast<double>(spectrum.n_elem);
  const arma::vec squares = spectrum % spectrum;
  return standardised(arma::accu(squares) / count, arma::accu(squares % spectrum) / count);
}

double spectral_skewness(const IDiracOperator& dirac) {
  if (dirac.get_type() == std::pair{1, 0}) {
    const arma::cx_mat& h = (*dirac.get_matrices())[0];
    const double side = h.n_rows;
    if (side == 0.0) return 0.0;
    const double t1 = std::real(arma::trace(h));
    const double t2 = std::real(arma::cdot(h, h));  // tr H^2 = sum |H_ij|^2 for Hermitian H
    const double t3 = std::real(arma::trace(h * h * h));
    const double count = side * side;
    // Second and third moments of the eigenvalues l_i + l_j, expanded in traces so that no
    // eigenvalues are computed. For H = (2) they are 16 and 64, matching the single eigenvalue 4.
    return standardised((2.0 * side * t2 + 2.0 * t1 * t1) / count, (2.0 * side * t3 + 6.0 * t1 * t2) / count);
  }
  return spectral_skewness(dirac.get_eigenvalues());
}

}  // namespace mvl
