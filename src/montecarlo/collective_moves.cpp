#include "montecarlo/collective_moves.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>


namespace mvl {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// Clifford traces are exactly 0, +-d or +-i d; anything below this is zero.
constexpr double kCliffordTraceCutoff = 1e-10;

// Cells of the proposal, points of the grids that find the range (on the
// core, and over the whole range), the fall of log p at the ends of the
// range, and a bound on the doublings of a tail.
constexpr int kCells = 512;
constexpr int kCoreGridPoints = 256;
constexpr int kGridPoints = 1024;
constexpr double kTailRise = 60.0;
constexpr int kMaxTailSteps = 200;

// A range that holds the mass of exp(log p), where log p rises towards
// [core_low, core_high] from either side outside it: each tail is extended by
// steps of `step`, doubled after each, until log p has fallen by kTailRise
// below its largest value on a grid of the core (not below `floor`); the
// range is then trimmed to the points of a grid over it where log p lies
// within kTailRise of its largest value there, widened by one grid point
// either side.
template <class LogDensity>
std::pair<double, double> mass_range(const LogDensity& log_p, double core_low, double core_high, double step,
                                     double floor) {
  double top = kMinusInfinity;
  for (int i = 0; i <= kCoreGridPoints; ++i) {
    top = std::max(top, log_p(core_low + (core_high - core_low) * i / kCoreGridPoints));
  }
  double low = core_low, high = core_high;
  double down = step, up = step;
  for (int k = 0; k < kMaxTailSteps && low > floor && !(log_p(low) < top - kTailRise); ++k, down *= 2.0) {
    low = std::max(floor, low - down);
  }
  for (int k = 0; k < kMaxTailSteps && !(log_p(high) < top - kTailRise); ++k, up *= 2.0) high += up;
  const double spacing = (high - low) / kGridPoints;
  std::vector<double> values(kGridPoints + 1);
  for (int i = 0; i <= kGridPoints; ++i) values[i] = log_p(low + spacing * i);
  const double grid_top = std::max(top, *std::max_element(values.begin(), values.end()));
  int first = kGridPoints, last = 0;
  for (int i = 0; i <= kGridPoints; ++i) {
    if (values[i] >= grid_top - kTailRise) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first > last) return {low, high};
  return {low + spacing * std::max(first - 1, 0), low + spacing * std::min(last + 1, kGridPoints)};
}

// The proposal q: kCells equal cells over [low, high), each with the value of
// p at its midpoint.
class CellProposal {
 public:
  template <class LogDensity>
  CellProposal(const LogDensity& log_p, double low, double high)
      : low(low), width((high - low) / kCells), log_heights(kCells), cumulative(kCells) {
    for (int c = 0; c < kCells; ++c) log_heights[c] = log_p(low + (c + 0.5) * width);
    const double top = *std::max_element(log_heights.begin(), log_heights.end());
    double total = 0.0;
    for (int c = 0; c < kCells; ++c) {
      total += std::isfinite(log_heights[c]) ? std::exp(log_heights[c] - top) : 0.0;
      cumulative[c] = total;
    }
    log_norm = top - std::log(total * width);
  }

  // False when no cell has a finite positive height (nothing to propose).
  bool usable() const { return std::isfinite(log_norm) && cumulative.back() > 0.0; }

  double draw(double u_cell, double u_position) const {
    const double target = u_cell * cumulative.back();
    int c = static_cast<int>(std::upper_bound(cumulative.begin(), cumulative.end(), target) - cumulative.begin());
    // Only rounding of u_cell * total lands past the end: take the last cell
    // of positive probability.
    if (c == kCells) {
      for (c = kCells - 1; c > 0 && cumulative[c] == cumulative[c - 1]; --c) {
      }
    }
    return low + (c + u_position) * width;
  }

  // log q(x); -infinity outside the cells.
  double log_density(double x) const {
    const double cell = std::floor((x - low) / width);
    if (!(cell >= 0.0 && cell < kCells)) return kMinusInfinity;
    return log_heights[static_cast<int>(cell)] + log_norm;
  }

 private:
  double low, width;
  std::vector<double> log_heights, cumulative;
  double log_norm = 0.0;
};

// One independence Metropolis-Hastings step from `current` under exp(log p),
// proposals over [low, high]; three variates. Returns the new point (current
// when rejected) and whether it moved.
template <class LogDensity>
std::pair<double, bool> independence_step(const LogDensity& log_p, double current, double low, double high,
                                          GslRng& rng) {
  const double u_cell = rng.uniform();
  const double u_position = rng.uniform();
  const double u_test = rng.uniform();
  const CellProposal proposal(log_p, low, high);
  if (!proposal.usable()) return {current, false};
  const double proposed = proposal.draw(u_cell, u_position);
  const double log_q_current = proposal.log_density(current);
  if (log_q_current == kMinusInfinity) return {current, false};
  const double log_p_current = log_p(current);
  const double log_ratio = log_p(proposed) - log_p_current + log_q_current - proposal.log_density(proposed);
  // From a state of weight zero any proposal of positive weight is taken.
  const bool accepted = log_p_current == kMinusInfinity ||
                        log_ratio >= 0.0 || (log_ratio > kMinusInfinity && std::exp(log_ratio) > u_test);
  return {accepted ? proposed : current, accepted};
}

// e_1 = d/dt Tr D^4(A + t 1) at t = 0. With t_abck = Tr(G_a G_b G_c G_k),
// X_j = M_j (x) 1 + s_j 1 (x) M_j^T and dD/dt = 2 Gamma_k (x) 1 (x) 1,
//   e_1 = 8 Tr(D^3 Gamma_k (x) 1) = 8 sum_abc t_abck Tr(X_a X_b X_c),
// and splitting each X into its left and right parts (s_k = +1,
// sigma = s_a s_b s_c, tau = tr(M_a M_b M_c), whose reversal has trace
// conj(tau) for Hermitian factors),
//   2 Tr(X_a X_b X_c) = 2N (tau + sigma conj(tau))
//     + (1 + sigma) [(s_b s_c + s_a) tr A tr(BC) + (s_a s_c + s_b) tr B tr(AC) + (s_a s_b + s_c) tr C tr(AB)]
// (the trace of the matrix G_abc of action_gradient.hpp at H = 1). Given
// a, b and k one c at most has t_abck != 0; the products M_a M_b are formed
// once for a <= b (M_b M_a is the adjoint).
double trace_mode_slope(const IDiracOperator& dirac, const std::vector<arma::cx_mat>& matrices, int k) {
  const std::size_t n = matrices.size(), uk = static_cast<std::size_t>(k);
  const double side = dirac.get_matrix_dimension();
  const std::vector<int>& signs = *dirac.get_signs();
  const std::vector<arma::cx_double>& clifford = *dirac.get_clifford_traces();
  std::vector<double> traces(n);
  arma::mat product_traces(n, n);
  for (std::size_t a = 0; a < n; ++a) {
    traces[a] = std::real(arma::trace(matrices[a]));
    for (std::size_t b = a; b < n; ++b) {
      product_traces(a, b) = product_traces(b, a) = std::real(arma::cdot(matrices[a], matrices[b]));
    }
  }
  double sum = 0.0;
  arma::cx_mat product;
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a; b < n; ++b) {
      bool formed = false;
      // (a, b) and, for a != b, (b, a), each with its c.
      for (int order = 0; order < (a == b ? 1 : 2); ++order) {
        const std::size_t x = order == 0 ? a : b, y = order == 0 ? b : a;
        for (std::size_t c = 0; c < n; ++c) {
          const arma::cx_double t = clifford[((x * n + y) * n + c) * n + uk];
          if (!(std::abs(t) > kCliffordTraceCutoff)) continue;
          if (!formed) {
            product = matrices[a] * matrices[b];
            formed = true;
          }
          // tr(P M_c) = cdot(M_c, P) and tr(P^H M_c) = cdot(P, M_c) for Hermitian M_c,
          // P = M_a M_b and M_b M_a = P^H.
          const arma::cx_double tau = order == 0 ? arma::cdot(matrices[c], product) : arma::cdot(product, matrices[c]);
          const double sx = signs[x], sy = signs[y], sc = signs[c], sigma = sx * sy * sc;
          const arma::cx_double cubic = 2.0 * side * (tau + sigma * std::conj(tau));
          const double quadratic = (1.0 + sigma) * ((sy * sc + sx) * traces[x] * product_traces(y, c) +
                                                    (sx * sc + sy) * traces[y] * product_traces(x, c) +
                                                    (sx * sy + sc) * traces[c] * product_traces(x, y));
          sum += std::real(t * (cubic + quadratic));
        }
      }
    }
  }
  return 4.0 * sum;
}

// The line of matrix k up to the constant d4_at_zero (left 0: it enters the
// conditional density only as a factor), with `at_zero` set to the matrices
// with M_k = A.
TraceModeLine line_through(const IDiracOperator& dirac, int k, std::vector<arma::cx_mat>& at_zero) {
  const std::size_t n = static_cast<std::size_t>(dirac.get_num_matrices()), uk = static_cast<std::size_t>(k);
  const double side = dirac.get_matrix_dimension();
  const double d = dirac.get_gamma_dimension();
  const std::vector<int>& signs = *dirac.get_signs();
  const std::vector<arma::cx_double>& clifford = *dirac.get_clifford_traces();
  at_zero = *dirac.get_matrices();
  arma::cx_mat& shifted = at_zero[uk];
  const double trace_mode = std::real(arma::trace(shifted)) / side;
  shifted.diag() -= trace_mode;

  // Tr D_A^2 = d sum_j Tr X_j^2 and sum_j eps_kj Tr X_j^2, eps_kj = Tr(G_k G_j G_k G_j) / d.
  double plain = 0.0, twisted = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const arma::cx_mat& m = at_zero[j];
    const double eps = clifford[((uk * n + j) * n + uk) * n + j].real() / d;
    const double t = std::real(arma::trace(m));
    const double square = 2.0 * side * std::real(arma::cdot(m, m)) + 2.0 * signs[j] * t * t;
    plain += square;
    twisted += eps * square;
  }
  const double trace_d2 = d * plain;
  const double kappa = 4.0 * d * side * side;
  return {trace_mode, trace_d2, kappa, 0.0, trace_mode_slope(dirac, at_zero, k),
          4.0 * (4.0 * trace_d2 + 2.0 * d * twisted), 4.0 * kappa};
}

// The heat-bath step of the trace mode of H-type matrix k.
bool trace_mode_move(IDiracOperator& dirac, int k, const TraceAction& action, GslRng& rng) {
  std::vector<arma::cx_mat> at_zero;
  const TraceModeLine line = line_through(dirac, k, at_zero);
  const double g_4 = action.coupling_d4();
  auto log_p = [&](double t) { return -action(line.trace_d2(t), line.trace_d4(t)); };
  // Outside [-R, R] the derivative of S in t has the sign of t:
  // dS/dt = 4 b_4 t^3 + 2 b_2 t + b_1 with b_4 = g_4 e_4, b_1 = g_4 e_1 and
  // b_2 = F' kappa + g_4 e_2 between its values at the extreme slopes of F;
  // 2 b_4 R^2 >= 2 |b_2| and 2 b_4 R^3 >= |b_1| make 4 b_4 |t|^3 the larger.
  const double b_4 = g_4 * line.e_4, b_1 = g_4 * line.e_1;
  const double b_2 = std::max(std::abs(action.least_slope_d2() * line.kappa + g_4 * line.e_2),
                              std::abs(action.greatest_slope_d2() * line.kappa + g_4 * line.e_2));
  const double reach = std::max(std::sqrt(b_2 / b_4), std::cbrt(std::abs(b_1) / (2.0 * b_4)));
  const double step = std::pow(b_4, -0.25);
  const auto [low, high] = mass_range(log_p, -reach, reach, step, kMinusInfinity);
  const auto [t, accepted] = independence_step(log_p, line.trace_mode, low, high, rng);
  if (accepted) {
    arma::cx_mat& matrix = (*dirac.get_matrices())[static_cast<std::size_t>(k)];
    matrix = std::move(at_zero[static_cast<std::size_t>(k)]);
    matrix.diag() += t;
  }
  return accepted;
}

// tau*(s): where s + 2 g_4 kappa_4 tau = c / tau, the mode of
// tau^c exp(-s tau - g_4 kappa_4 tau^2) (written without cancellation).
double dilatation_mode(double s, double quartic, double c) {
  const double root = std::sqrt(s * s + 8.0 * quartic * c);
  return s >= 0.0 ? 2.0 * c / (s + root) : (root - s) / (4.0 * quartic);
}

bool dilatation(IDiracOperator& dirac, const TraceAction& action, double c, GslRng& rng) {
  const double trace_d2 = dirac.trace_d2();
  if (!(trace_d2 > 0.0)) {
    for (int k = 0; k < 3; ++k) rng.uniform();
    return false;
  }
  const double kappa_4 = dirac.trace_d4() / (trace_d2 * trace_d2);
  const double quartic = action.coupling_d4() * kappa_4;
  auto log_p = [&](double tau) { return c * std::log(tau) - action(tau, kappa_4 * tau * tau); };
  // log p rises below tau*(greatest slope) and falls above tau*(least slope).
  const double from = dilatation_mode(action.greatest_slope_d2(), quartic, c);
  const double to = dilatation_mode(action.least_slope_d2(), quartic, c);
  const double step = 1.0 / std::sqrt(c / (to * to) + 2.0 * quartic);
  const auto [low, high] = mass_range(log_p, from, to, step, 0.0);
  const auto [tau, accepted] = independence_step(log_p, trace_d2, low, high, rng);
  if (accepted) {
    const double r = std::sqrt(tau / trace_d2);
    for (arma::cx_mat& m : *dirac.get_matrices()) m *= r;
  }
  return accepted;
}

}  // namespace

TraceModeLine trace_mode_line(const IDiracOperator& dirac, int k) {
  if (k < 0 || k >= dirac.get_num_h()) throw std::invalid_argument("the trace mode of an H-type matrix: 0 <= k < n_H");
  std::vector<arma::cx_mat> at_zero;
  TraceModeLine line = line_through(dirac, k, at_zero);
  // Tr D_A^4 from the traces at the current t, by the polynomial.
  line.d4_at_zero = dirac.trace_d4() - line.trace_d4(line.trace_mode);
  return line;
}

std::int64_t dilatation_degrees_of_freedom(const IDiracOperator& dirac) {
  const std::int64_t side = dirac.get_matrix_dimension();
  return dirac.get_num_matrices() * side * side - dirac.get_num_l();
}

CollectiveMoveCounts collective_moves(IDiracOperator& dirac, const TraceAction& action, int rounds, GslRng& rng) {
  if (rounds < 0) throw std::invalid_argument("rounds of collective moves must be non-negative");
  if (!(action.coupling_d4() > 0.0)) throw std::invalid_argument("collective moves need g_4 > 0");
  CollectiveMoveCounts counts;
  const std::int64_t dof = dilatation_degrees_of_freedom(dirac);
  if (rounds == 0) return counts;
  if (dof <= 2) throw std::invalid_argument("the dilatation needs more than two degrees of freedom");
  const double c = 0.5 * static_cast<double>(dof) - 1.0;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < dirac.get_num_h(); ++k) {
      ++counts.trace_proposed;
      counts.trace_accepted += trace_mode_move(dirac, k, action, rng);
    }
    ++counts.dilatations_proposed;
    counts.dilatations_accepted += dilatation(dirac, action, c, rng);
  }
  return counts;
}

CollectiveMoveCounts collective_moves(IDiracOperator& dirac, double g_2, double g_4, int rounds, GslRng& rng) {
  return collective_moves(dirac, QuarticTraceAction(g_2, g_4), rounds, rng);
}

}  // namespace mvl
