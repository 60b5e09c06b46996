#include "clifford/hermitian.hpp"

namespace mvl {

bool is_exactly_hermitian(const arma::cx_mat& m) {
  if (m.n_rows != m.n_cols) return false;
  const arma::uword size = m.n_rows;
  for (arma::uword k = 0; k < size; ++k) {
    if (!(m(k, k).imag() == 0.0)) return false;
  }
  for (arma::uword c = 0; c + 1 < size; ++c) {
    for (arma::uword r = c + 1; r < size; ++r) {
      const arma::cx_double lower = m(r, c);
      const arma::cx_double upper = m(c, r);
      if (!(lower.real() == upper.real() && lower.imag() == -upper.imag())) return false;
    }
  }
  return true;
}

}  // namespace mvl
