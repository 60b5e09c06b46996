#include "pricing/trace_drift.hpp"

#include <algorithm>
#include <cmath>

namespace mvl {

bool recentre_drifted_trace(arma::cx_mat& matrix) {
  const arma::uword side = matrix.n_rows;
  if (side == 0) return false;
  double trace = 0.0;
  for (arma::uword k = 0; k < side; ++k) trace += matrix(k, k).real();
  const double shift = trace / static_cast<double>(side);
  // The limit is at least kTraceDriftLimit (max(1, s) >= 1): most calls, one
  // after every accepted diagonal change of an L-type matrix, end here
  // without the O(N^2) spread.
  if (!(std::abs(shift) > kTraceDriftLimit)) return false;
  // |M - t 1|_F^2 = |M|_F^2 - N t^2, formed without the cancellation.
  double spread_squared = 0.0;
  for (arma::uword c = 0; c < side; ++c) {
    for (arma::uword r = 0; r < side; ++r) {
      const arma::cx_double entry = r == c ? matrix(r, c) - shift : matrix(r, c);
      spread_squared += std::norm(entry);
    }
  }
  const double spread = std::sqrt(spread_squared / static_cast<double>(side));
  if (!(std::abs(shift) > kTraceDriftLimit * std::max(1.0, spread))) return false;
  for (arma::uword k = 0; k < side; ++k) matrix(k, k) = arma::cx_double(matrix(k, k).real() - shift, matrix(k, k).imag());
  return true;
}

}  // namespace mvl
