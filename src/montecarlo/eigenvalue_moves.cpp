#include "montecarlo/eigenvalue_moves.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "dirac/lapack_spectra.hpp"
#include "pricing/trace_drift.hpp"

namespace mvl {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// Rise of the one-eigenvalue potential (in units of S) over which a tail is
// cut off; the cut only bounds the proposals, the test keeps the move exact.
constexpr double kTailRise = 60.0;

// The conditional density of one eigenvalue x given the others: log of
// exp(-S) Delta^2 up to a constant.
class Conditional {
 public:
  Conditional(const arma::vec& values, arma::uword moving, const TraceAction& action, double sign)
      : action(action), sign(sign), side(static_cast<double>(values.n_elem)) {
    others.reserve(values.n_elem);
    for (arma::uword k = 0; k < values.n_elem; ++k) {
      if (k == moving) continue;
      const double v = values(k);
      others.push_back(v);
      r1 += v;
      r2 += v * v;
      r3 += v * v * v;
      r4 += v * v * v * v;
    }
    std::sort(others.begin(), others.end());
  }

  double log_density(double x) const {
    const double x2 = x * x;
    const double m1 = r1 + x, m2 = r2 + x2, m3 = r3 + x2 * x, m4 = r4 + x2 * x2;
    const double s = action(2.0 * side * m2 + 2.0 * sign * m1 * m1,
                            2.0 * side * m4 + 8.0 * sign * m1 * m3 + 6.0 * m2 * m2);
    // sum log (x - mu)^2, as logs of products of at most 16 factors (no
    // over- or underflow for any spread below 1e19).
    double log_vandermonde = 0.0, product = 1.0;
    int factors = 0;
    for (const double mu : others) {
      product *= (x - mu) * (x - mu);
      if (++factors == 16) {
        log_vandermonde += std::log(product);
        product = 1.0;
        factors = 0;
      }
    }
    log_vandermonde += std::log(product);
    return log_vandermonde - s;
  }

  // Where the proposals go: beyond the outermost others by the larger of half
  // their spread and the distance over which the quartic and quadratic terms
  // of S(x) rise by kTailRise, and out to the minimum of those terms. For an
  // action that is not linear in Tr D^2 the quadratic term takes the least
  // slope g_2 of S in Tr D^2: S rises at least as fast as with that slope
  // wherever Tr D^2 grows, so its tails lie inside those of the bound.
  std::pair<double, double> range() const {
    const double g_2 = action.least_slope_d2();
    const double g_4 = action.coupling_d4();
    const double a = g_4 * (2.0 * side + 6.0 + 8.0 * sign);   // x^4 in S(x)
    const double b = g_2 * (2.0 * side + 2.0 * sign) + 12.0 * g_4 * r2;  // x^2 in S(x)
    const double rise = a > 0.0 ? std::pow(kTailRise / a, 0.25) : std::sqrt(kTailRise / std::max(b, 1e-300));
    const double well = a > 0.0 && b < 0.0 ? std::sqrt(-b / (2.0 * a)) : 0.0;
    const double low = others.empty() ? 0.0 : others.front();
    const double high = others.empty() ? 0.0 : others.back();
    const double margin = std::max(rise, 0.5 * (high - low));
    return {std::min(low, -well) - margin, std::max(high, well) + margin};
  }

  const std::vector<double>& sorted_others() const { return others; }

 private:
  const TraceAction& action;
  double sign, side;
  double r1 = 0.0, r2 = 0.0, r3 = 0.0, r4 = 0.0;
  std::vector<double> others;
};

// The proposal density q: cells and their probabilities.
class Proposal {
 public:
  explicit Proposal(const Conditional& density) {
    const std::vector<double>& others = density.sorted_others();
    const auto [low, high] = density.range();
    add_segment(density, low, others.empty() ? high : others.front(), others.empty() ? 2 * kCellsPerTail : kCellsPerTail);
    for (std::size_t k = 1; k < others.size(); ++k) add_segment(density, others[k - 1], others[k], kCellsPerGap);
    if (!others.empty()) add_segment(density, others.back(), high, kCellsPerTail);
    edges.push_back(high);
    // Cell probabilities: exp(log p(mid) - max) times the width.
    const double top = *std::max_element(log_heights.begin(), log_heights.end());
    cumulative.resize(log_heights.size());
    double total = 0.0;
    for (std::size_t c = 0; c < log_heights.size(); ++c) {
      total += std::exp(log_heights[c] - top) * (edges[c + 1] - edges[c]);
      cumulative[c] = total;
    }
    log_norm = top - std::log(total);
  }

  // Draws from q with two variates.
  double draw(double u_cell, double u_position) const {
    const double target = u_cell * cumulative.back();
    std::size_t c = static_cast<std::size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), target) -
                                             cumulative.begin());
    // Only rounding of u_cell * total lands past the end: take the last cell
    // of positive probability.
    if (c == cumulative.size()) {
      for (c = cumulative.size() - 1; c > 0 && cumulative[c] == cumulative[c - 1]; --c) {
      }
    }
    return edges[c] + u_position * (edges[c + 1] - edges[c]);
  }

  // log q(x); -infinity outside the cells.
  double log_density(double x) const {
    if (!(x >= edges.front() && x < edges.back())) return kMinusInfinity;
    const std::size_t c = static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), x) - edges.begin()) - 1;
    return log_heights[c] + log_norm;
  }

 private:
  void add_segment(const Conditional& density, double from, double to, int cells) {
    const double width = (to - from) / cells;
    for (int c = 0; c < cells; ++c) {
      const double left = from + c * width;
      edges.push_back(left);
      log_heights.push_back(width > 0.0 ? density.log_density(left + 0.5 * width) : kMinusInfinity);
    }
  }

  std::vector<double> edges, log_heights, cumulative;
  double log_norm = 0.0;
};

// One move of a uniformly chosen eigenvalue; returns whether it was accepted.
bool move(arma::vec& values, const TraceAction& action, double sign, GslRng& rng) {
  const arma::uword count = values.n_elem;
  const arma::uword moving = std::min(count - 1, static_cast<arma::uword>(rng.uniform() * static_cast<double>(count)));
  const Conditional density(values, moving, action, sign);
  const Proposal proposal(density);
  const double u_cell = rng.uniform();
  const double proposed = proposal.draw(u_cell, rng.uniform());
  const double current = values(moving);
  const double log_q_current = proposal.log_density(current);
  if (log_q_current == kMinusInfinity) return false;
  const double log_p_current = density.log_density(current);
  bool accepted = log_p_current == kMinusInfinity;  // from a state of weight zero (a repeated eigenvalue)
  if (!accepted) {
    const double log_ratio =
        density.log_density(proposed) - log_p_current + log_q_current - proposal.log_density(proposed);
    accepted = log_ratio >= 0.0 || (log_ratio > kMinusInfinity && std::exp(log_ratio) > rng.uniform());
  }
  if (accepted) values(moving) = proposed;
  return accepted;
}

}  // namespace

EigenvalueMoveCounts eigenvalue_sweeps(IDiracOperator& dirac, const TraceAction& action, int sweeps, GslRng& rng) {
  if (dirac.get_num_matrices() != 1) {
    throw std::invalid_argument("eigenvalue moves need a type with one matrix, (1, 0) or (0, 1)");
  }
  if (sweeps < 0) throw std::invalid_argument("sweeps must be non-negative");
  EigenvalueMoveCounts counts;
  arma::cx_mat& matrix = (*dirac.get_matrices())[0];
  const double sign = (*dirac.get_signs())[0];
  const arma::uword side = matrix.n_rows;
  // A lone L-type eigenvalue is D = 0 whatever it is: nothing to sample.
  if (sweeps == 0 || side == 0 || (side == 1 && sign < 0)) return counts;
  arma::vec values;
  arma::cx_mat vectors;
  hermitian_eigensystem(matrix, values, vectors);
  bool changed = false;
  for (int sweep = 0; sweep < sweeps; ++sweep) {
    for (arma::uword m = 0; m < side; ++m) counts.accepted += move(values, action, sign, rng);
    if (rng.uniform() < 0.5) {
      values = -values;
      ++counts.reflections;
      changed = true;
    }
  }
  counts.proposed = static_cast<std::int64_t>(sweeps) * static_cast<std::int64_t>(side);
  if (!changed && counts.accepted == 0) return counts;
  // M = U diag(lambda) U^H, made exactly Hermitian.
  const arma::cx_mat rebuilt = vectors * arma::diagmat(arma::conv_to<arma::cx_vec>::from(values)) * vectors.t();
  matrix = 0.5 * (rebuilt + rebuilt.t());
  for (arma::uword k = 0; k < side; ++k) matrix(k, k) = arma::cx_double(matrix(k, k).real(), 0.0);
  if (sign < 0) recentre_drifted_trace(matrix);
  return counts;
}

EigenvalueMoveCounts eigenvalue_sweeps(IDiracOperator& dirac, double g_2, double g_4, int sweeps, GslRng& rng) {
  return eigenvalue_sweeps(dirac, QuarticTraceAction(g_2, g_4), sweeps, rng);
}

}  // namespace mvl
