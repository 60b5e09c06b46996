#pragma once

#include <armadillo>

namespace mvl {

class MatrixFreeDirac;

// What a solve of D^2 X = B did: the iterations of its slowest column and the
// largest relative residual |B - D^2 X| / |B| over the columns, from the
// recurrence of the residuals.
struct SolveReport {
  int iterations = 0;
  double relative_residual = 0.0;
  bool converged = false;
};

// Conjugate gradients on the Hermitian positive definite D^2 (D Hermitian
// with no zero eigenvalue), for every column of B at once with its own
// coefficients, starting from X = 0 and applying D twice per iteration through
// the matrix-free product.
//
// A column stops (its X no longer changes) once its recurrence residual is at
// most `tolerance` |b|; the solve stops when every column has, or after
// max_iterations. X is then a deterministic function of D, B and the
// tolerance, so a force computed from it depends on the positions alone, as a
// reversible integrator needs. In exact arithmetic CG ends after at most
// d N^2 iterations; the error of X in the D^2-norm falls at least by
// 2 ((kappa - 1) / (kappa + 1))^i, kappa = lambda_max / lambda_min of |D|
// (the condition number of D^2 is kappa^2).
//
// Guarantees: X has the shape of B; a zero column gives a zero column; a
// direction p with p^H D^2 p not positive (D singular, or values that are not
// finite) stops its column and the report says not converged; the
// report's residual is that of the recurrence, which stays within rounding of
// the true residual for the tolerances used here (>= 1e-13, checked by the tests).
SolveReport solve_dirac_squared(const MatrixFreeDirac& dirac, const arma::cx_mat& b, double tolerance,
                                int max_iterations, arma::cx_mat& x);

}  // namespace mvl
