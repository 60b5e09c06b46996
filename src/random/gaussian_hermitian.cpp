/*
 * Fills a square matrix in one pass over its upper triangle, mirroring each entry, with N^2
 * Gaussian draws for side N.
 */
#include "random/gaussian_hermitian.hpp"

#include <cmath>

#include "random/rng.hpp"

namespace mvl {

void fill_gaussian_hermitian(IRng& rng, arma::cx_mat& m) {
  const double sqrt2 = std::sqrt(2.0);
  const arma::uword side = m.n_rows;
  for (arma::uword l = 0; l < side; ++l) {
    m(l, l) = arma::cx_double(rng.gaussian(1.0), 0.0);
    for (arma::uword c = l + 1; c < side; ++c) {
      // Separate statements keep a drawn before b; C++ leaves the evaluation order of constructor
      // arguments unspecified.
      const double a = rng.gaussian(1.0);
      const double b = rng.gaussian(1.0);
      m(l, c) = arma::cx_double(a / sqrt2, b / sqrt2);
      m(c, l) = arma::cx_double(a / sqrt2, -b / sqrt2);
    }
  }
}

}  // namespace mvl
