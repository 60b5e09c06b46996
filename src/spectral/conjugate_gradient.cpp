/*
 * Solves D^2 x = b for several right-hand sides by conjugate gradients, touching D only through
 * products. The columns share one block product per iteration, but each has its own step lengths
 * and stopping test. A column that finishes or fails is frozen while the others go on.
 */
#include "spectral/conjugate_gradient.hpp"

#include <algorithm>
#include <cmath>

#include "spectral/matrix_free_dirac.hpp"

namespace mvl {

SolveReport solve_dirac_squared(const MatrixFreeDirac& dirac, const arma::cx_mat& b, double tolerance,
                                int max_iterations, arma::cx_mat& x) {
  const arma::uword columns = b.n_cols;
  x.zeros(b.n_rows, columns);
  arma::cx_mat residual = b, direction = b;
  arma::vec norm_b(columns), rho(columns);
  for (arma::uword c = 0; c < columns; ++c) {
    norm_b(c) = arma::norm(b.col(c));
    rho(c) = norm_b(c) * norm_b(c);
  }
  arma::uvec active(columns);
  // A zero column gives 0 > 0, false, so it never starts and keeps x = 0.
  for (arma::uword c = 0; c < columns; ++c) active(c) = std::sqrt(rho(c)) > tolerance * norm_b(c) ? 1 : 0;
  SolveReport report;
  bool failed = false;
  while (arma::any(active) && report.iterations < max_iterations) {
    const arma::cx_mat image = dirac.apply_squared(direction);
    ++report.iterations;
    for (arma::uword c = 0; c < columns; ++c) {
      if (!active(c)) continue;
      // alpha = |r|^2 / (p^H D^2 p); D^2 Hermitian, so p^H D^2 p is real.
      const double curvature = std::real(arma::cdot(direction.col(c), image.col(c)));
      if (!(curvature > 0.0)) {
        // D p = 0 for p != 0 (D singular), or values that are not finite: no solution to approach.
        failed = true;
        active(c) = 0;
        continue;
      }
      const double alpha = rho(c) / curvature;
      x.col(c) += alpha * direction.col(c);
      residual.col(c) -= alpha * image.col(c);
      const double rho_next = std::real(arma::cdot(residual.col(c), residual.col(c)));
      // rho(c) must still hold the old |r|^2 here: the ratio makes the new direction D^2-conjugate
      // to the previous one.
      direction.col(c) = residual.col(c) + (rho_next / rho(c)) * direction.col(c);
      rho(c) = rho_next;
      if (!(std::sqrt(rho(c)) > tolerance * norm_b(c))) active(c) = 0;
    }
  }
  report.converged = !failed && !arma::any(active);
  for (arma::uword c = 0; c < columns; ++c) {
    // The worst column counts, measured on the recurrence's residual rather than a fresh b - D^2
    // x.
    if (norm_b(c) > 0.0) report.relative_residual = std::max(report.relative_residual, std::sqrt(rho(c)) / norm_b(c));
  }
  return report;
}

}  // namespace mvl
