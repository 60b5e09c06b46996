#include "dirac/dirac_blocks.hpp"

namespace mvl {

void add_dirac_term(arma::cx_mat& target, arma::uword row_block, arma::uword col_block, arma::cx_double coefficient,
                    const arma::cx_mat& m, double sign) {
  const arma::uword n = m.n_rows;
  const arma::uword row0 = row_block * n * n;
  const arma::uword col0 = col_block * n * n;
  for (arma::uword b2 = 0; b2 < n; ++b2) {
    for (arma::uword c2 = 0; c2 < n; ++c2) {
      arma::cx_double* column = target.colptr(col0 + b2 * n + c2) + row0;
      // M (x) I: row (b, c2) for every b, value M(b, b2).
      for (arma::uword b = 0; b < n; ++b) {
        if (b == b2) continue;
        column[b * n + c2] += coefficient * m.at(b, b2);
      }
      // I (x) M^T: row (b2, c) for every c, value sign * M(c2, c).
      for (arma::uword c = 0; c < n; ++c) {
        if (c == c2) continue;
        column[b2 * n + c] += coefficient * (sign * m.at(c2, c));
      }
      column[b2 * n + c2] += coefficient * (m.at(b2, b2) + sign * m.at(c2, c2));
    }
  }
}

}  // namespace mvl
