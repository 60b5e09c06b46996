/*
 * Computes moments for all probes at once by running the three-term Chebyshev recurrence on whole
 * blocks. Two consecutive recurrence blocks are held at a time, and their column-wise dot products
 * give two moments per application of the operator.
 */
#include "spectral/chebyshev_moments.hpp"

#include <stdexcept>

#include "spectral/matrix_free_dirac.hpp"

namespace mvl {

namespace {

// Re(a_c^H b_c) for every column c.
arma::rowvec column_dots(const arma::cx_mat& a, const arma::cx_mat& b) {
  return arma::real(arma::sum(arma::conj(a) % b, 0));
}

}  // namespace

arma::mat chebyshev_moments(const IDiracOperator& dirac, const arma::cx_mat& probes, double center, double half_width,
                            int count) {
  if (count < 1) throw std::invalid_argument("at least one Chebyshev moment is needed");
  if (!(half_width > 0.0)) throw std::invalid_argument("the half width of the spectral window must be positive");
  const MatrixFreeDirac dirac_operator(dirac);
  if (probes.n_rows != dirac_operator.dimension()) throw std::invalid_argument("probes must have d N^2 rows");
  // The explicit return type forces evaluation here; a deduced one would be a lazy Armadillo
  // expression referring to the expired result of apply().
  const auto rescaled = [&](const arma::cx_mat& block) -> arma::cx_mat {
    return (dirac_operator.apply(block) - center * block) / half_width;
  };
  const arma::uword n = static_cast<arma::uword>(count);
  arma::mat moments(n, probes.n_cols);
  arma::cx_mat previous = probes;
  arma::cx_mat current = rescaled(probes);
  const arma::rowvec mu0 = column_dots(probes, probes), mu1 = column_dots(probes, current);
  moments.row(0) = mu0;
  if (n > 1) moments.row(1) = mu1;
  // Invariant at step k: previous = r_(k-1), current = r_k; moments 2k - 2 and 2k - 1 are known.
  for (arma::uword k = 1; 2 * k < n; ++k) {
    moments.row(2 * k) = 2.0 * column_dots(current, current) - mu0;
    // An odd count ends here, saving a product: count = 5 fills rows 2 and 3 at k = 1, row 4 at k
    // = 2, then stops after two products in all.
    if (2 * k + 1 >= n) break;
    arma::cx_mat next = 2.0 * rescaled(current) - previous;
    moments.row(2 * k + 1) = 2.0 * column_dots(next, current) - mu1;
    previous = std::move(current);
    current = std::move(next);
  }
  return moments;
}

}  // namespace mvl
