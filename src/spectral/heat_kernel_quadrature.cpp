#include "spectral/heat_kernel_quadrature.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "spectral/matrix_free_dirac.hpp"

namespace mvl {

namespace {

QuadratureRule rule_of(const arma::mat& jacobi) {
  arma::vec nodes;
  arma::mat vectors;
  if (!arma::eig_sym(nodes, vectors, jacobi)) throw std::runtime_error("eig_sym(): decomposition failed");
  return {nodes, arma::square(vectors.row(0).t())};
}

// The fixed node of the Gauss-Radau rule for D^2 >= 0: just below zero, so
// that T_m - fixed_node I stays positive definite when a Ritz value has
// converged to an exact zero mode. e^(-t x) at x = -1e-14 scale is 1 + 1e-14 t
// scale, which changes nothing on the grids of interest (t scale <= 1e8).
double radau_node(const LanczosTridiagonal& tridiagonal) {
  const double scale = std::max(arma::abs(tridiagonal.alpha).max(), arma::abs(tridiagonal.beta).max());
  return -1e-14 * scale;
}

// Gauss against Gauss-Radau for every t and row, relative to the larger.
bool bracket_within(const QuadratureRule& gauss, const QuadratureRule& radau, const arma::vec& t, double rtol) {
  const arma::mat low = heat_kernel_moments(gauss, t), high = heat_kernel_moments(radau, t);
  const arma::mat gap = arma::abs(high - low);
  return arma::all(arma::vectorise(gap <= rtol * arma::max(arma::abs(low), arma::abs(high))));
}

// The smallest Ritz value of a run that is certainly not a zero mode: an
// eigenvalue of A lies within beta_m |y_j(m)| of Ritz value theta_j (y_j its
// eigenvector of T_m), so theta_j counts only when that interval excludes 0
// and theta_j is above the zero-mode threshold; NaN when none does.
double lowest_certified_nonzero(const LanczosTridiagonal& run, double highest) {
  arma::vec ritz;
  arma::mat vectors;
  if (!arma::eig_sym(ritz, vectors, run.matrix())) throw std::runtime_error("eig_sym(): decomposition failed");
  const double beta_m = run.beta(run.steps() - 1);
  const arma::vec residuals = beta_m * arma::abs(vectors.row(run.steps() - 1).t());
  const arma::uvec nonzero = arma::find(ritz > arma::max(residuals, arma::vec(ritz.n_elem).fill(kZeroRitzRelative * highest)));
  return nonzero.is_empty() ? std::numeric_limits<double>::quiet_NaN() : ritz(nonzero).min();
}

}  // namespace

QuadratureRule gauss_rule(const LanczosTridiagonal& tridiagonal) { return rule_of(tridiagonal.matrix()); }

QuadratureRule gauss_radau_rule(const LanczosTridiagonal& tridiagonal, double fixed_node) {
  const arma::uword m = tridiagonal.steps();
  const double beta_m = tridiagonal.beta(m - 1);
  if (beta_m == 0.0) return gauss_rule(tridiagonal);
  const arma::mat t_m = tridiagonal.matrix();
  arma::vec e_m(m, arma::fill::zeros);
  e_m(m - 1) = beta_m * beta_m;
  const arma::vec delta = arma::solve(t_m - fixed_node * arma::eye(m, m), e_m);
  arma::mat bordered(m + 1, m + 1, arma::fill::zeros);
  bordered.submat(0, 0, m - 1, m - 1) = t_m;
  bordered(m, m - 1) = bordered(m - 1, m) = beta_m;
  bordered(m, m) = fixed_node + delta(m - 1);
  return rule_of(bordered);
}

arma::mat heat_kernel_moments(const QuadratureRule& rule, const arma::vec& t) {
  arma::mat weighted = arma::exp(-rule.nodes * t.t());  // nodes x T
  weighted.each_col() %= rule.weights;
  arma::mat moments(3, t.n_elem);
  moments.row(0) = arma::sum(weighted, 0);
  moments.row(1) = rule.nodes.t() * weighted;
  moments.row(2) = arma::square(rule.nodes).t() * weighted;
  return moments;
}

HeatKernelProbeValues heat_kernel_probe_values(const IDiracOperator& dirac, const arma::cx_mat& probes,
                                               const arma::vec& t, double truncation_rtol, int max_steps) {
  const MatrixFreeDirac dirac_operator(dirac);
  if (probes.n_rows != dirac_operator.dimension()) {
    throw std::invalid_argument("probes must have d N^2 rows");
  }
  const arma::uword count = probes.n_cols, dimension = probes.n_rows;
  const arma::uword steps_bound = std::min<arma::uword>(static_cast<arma::uword>(std::max(max_steps, 1)), dimension);
  const arma::uword per_pass = std::max<arma::uword>(1, (arma::uword{1} << 24) / (dimension * (steps_bound + 1)));
  const double nan = std::numeric_limits<double>::quiet_NaN();

  HeatKernelProbeValues out{arma::cube(3, t.n_elem, count), arma::cube(3, t.n_elem, count),
                            arma::uvec(count), arma::vec(count), arma::vec(count, arma::fill::value(nan)),
                            arma::vec(count)};
  const BlockOperator squared = [&](const arma::cx_mat& block) { return dirac_operator.apply_squared(block); };
  const LanczosStop converged = [&](const LanczosTridiagonal& tridiagonal) {
    return bracket_within(gauss_rule(tridiagonal), gauss_radau_rule(tridiagonal, radau_node(tridiagonal)), t,
                          truncation_rtol);
  };
  for (arma::uword first = 0; first < count; first += per_pass) {
    const arma::uword last = std::min(count, first + per_pass) - 1;
    const std::vector<LanczosTridiagonal> runs = block_lanczos(squared, probes.cols(first, last), max_steps, converged);
    for (arma::uword i = 0; i < runs.size(); ++i) {
      const arma::uword c = first + i;
      // The rules are for the unit start; z^H f(A) z carries |z|^2.
      const double norm2 = std::pow(arma::norm(probes.col(c)), 2);
      const QuadratureRule gauss = gauss_rule(runs[i]);
      out.gauss.slice(c) = norm2 * heat_kernel_moments(gauss, t);
      out.radau.slice(c) = norm2 * heat_kernel_moments(gauss_radau_rule(runs[i], radau_node(runs[i])), t);
      out.steps(c) = runs[i].steps();
      out.lowest(c) = gauss.nodes.min();
      out.highest(c) = gauss.nodes.max();
      out.lowest_nonzero(c) = lowest_certified_nonzero(runs[i], out.highest(c));
    }
  }
  return out;
}

}  // namespace mvl
