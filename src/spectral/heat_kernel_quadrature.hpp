#pragma once

#include <armadillo>

#include "dirac/dirac_operator_interface.hpp"
#include "spectral/lanczos.hpp"

namespace mvl {

// A quadrature rule for the spectral measure of a unit vector q under A:
// q^H f(A) q ~ sum_j weights(j) f(nodes(j)).
struct QuadratureRule {
  arma::vec nodes;
  arma::vec weights;
};

// Gauss rule of m Lanczos steps: the eigenvalues of T_m and the squared first
// components of its eigenvectors; exact for polynomials of degree 2m - 1.
QuadratureRule gauss_rule(const LanczosTridiagonal& tridiagonal);

// Gauss-Radau rule with one node fixed at `fixed_node` <= lambda_min(A): T_m
// bordered by beta_m and a last diagonal entry fixed_node + delta_m, where
// (T_m - fixed_node I) delta = beta_m^2 e_m (Golub and Meurant, "Matrices,
// moments and quadrature with applications", ch. 6). For f whose odd
// derivatives are negative, as e^(-t x), it bounds q^H f(A) q from above
// while the Gauss rule bounds it from below. Equal to the Gauss rule when the
// Krylov space is exhausted.
QuadratureRule gauss_radau_rule(const LanczosTridiagonal& tridiagonal, double fixed_node);

// sum_j weights(j) nodes(j)^r e^(-t nodes(j)) for r = 0, 1, 2 (rows) and every t
// (columns): the probe's share of K(t), -K'(t) and K''(t) of K = Tr e^(-t A).
arma::mat heat_kernel_moments(const QuadratureRule& rule, const arma::vec& t);

// Per-probe heat-kernel values of A = D^2 by stochastic Lanczos quadrature.
// Slices (one per probe z, in column order) are 3 x T: row r holds
// z^H D^(2r) e^(-t D^2) z, so that Hutchinson's mean over probes with
// E[z z^H] = 1 estimates K, -K' and K'' of K(t) = Tr e^(-t D^2).
struct HeatKernelProbeValues {
  arma::cube gauss;  // lower bounds of the r = 0 row (Gauss rule)
  arma::cube radau;  // upper bounds of the r = 0 row (Gauss-Radau rule, node below 0)
  arma::uvec steps;  // Lanczos steps taken per probe
  // Ritz values of D^2 per probe: the smallest; the smallest whose residual
  // interval theta +- beta_m |y(m)| excludes 0 and which is above
  // kZeroRitzRelative times the largest (NaN when none); the largest.
  arma::vec lowest;
  arma::vec lowest_nonzero;
  arma::vec highest;
};

// A Ritz value of D^2 below this fraction of the largest counts as a zero
// mode: Ritz values of an exact zero mode of D^2 are rounding, some 1e-16
// times the largest, so |lambda| below 1e-6 |lambda|_max counts as zero.
constexpr double kZeroRitzRelative = 1e-12;

// Runs Lanczos on D^2 from every probe (probes are columns of side d N^2)
// until, at every t, the Gauss and Gauss-Radau values of all three rows
// differ by at most truncation_rtol times the larger (or max_steps steps, or
// an exhausted Krylov space). The probes go in passes sized to keep the
// Lanczos bases near 2^24 entries (256 MiB).
HeatKernelProbeValues heat_kernel_probe_values(const IDiracOperator& dirac, const arma::cx_mat& probes,
                                               const arma::vec& t, double truncation_rtol, int max_steps);

}  // namespace mvl
