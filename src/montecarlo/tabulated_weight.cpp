#include "montecarlo/tabulated_weight.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace mvl {

TabulatedWeight::TabulatedWeight(double t_low, double t_high, std::vector<double> values, double slope_below,
                                 double slope_above)
    : low(t_low), high(t_high), node_values(std::move(values)), below(slope_below), above(slope_above) {
  if (!std::isfinite(low) || !std::isfinite(high) || !(low < high)) {
    throw std::invalid_argument("a tabulated weight needs finite T_low < T_high");
  }
  if (node_values.size() < 2) throw std::invalid_argument("a tabulated weight needs at least two values");
  if (!std::all_of(node_values.begin(), node_values.end(), [](double v) { return std::isfinite(v); })) {
    throw std::invalid_argument("the values of a tabulated weight must be finite");
  }
  if (!std::isfinite(below) || !std::isfinite(above)) {
    throw std::invalid_argument("the slopes of a tabulated weight below and above its range must be finite");
  }
  intervals = static_cast<int>(node_values.size()) - 1;
  spacing = (high - low) / intervals;
  inner_slopes.resize(static_cast<std::size_t>(intervals));
  for (int k = 0; k < intervals; ++k) {
    const double width = node(k + 1) - node(k);
    if (!(width > 0.0)) throw std::invalid_argument("the nodes of a tabulated weight are not distinct in double precision");
    inner_slopes[k] = (node_values[k + 1] - node_values[k]) / width;
  }
}

double TabulatedWeight::node(int k) const { return k == intervals ? high : low + k * spacing; }

int TabulatedWeight::piece_of(double t) const {
  if (!(t >= low)) return -1;
  if (t >= high) return intervals;
  // The quotient may round across a node; the comparisons with the nodes
  // themselves decide, so that the pieces partition the line exactly.
  int k = std::min(static_cast<int>((t - low) / spacing), intervals - 1);
  while (k > 0 && t < node(k)) --k;
  while (k + 1 < intervals && t >= node(k + 1)) ++k;
  return k;
}

double TabulatedWeight::slope_of(int piece) const {
  if (piece < 0) return below;
  if (piece >= intervals) return above;
  return inner_slopes[piece];
}

double TabulatedWeight::value_on(int piece, double t) const {
  const int start = std::max(piece, 0);
  return node_values[start] + slope_of(piece) * (t - node(start));
}

double TabulatedWeight::operator()(double t) const { return value_on(piece_of(t), t); }

double TabulatedWeight::change(double t, double dt) const {
  const int from = piece_of(t);
  const int to = piece_of(t + dt);
  if (from == to && !std::isnan(t)) return slope_of(from) * dt;
  return value_on(to, t + dt) - value_on(from, t);
}

double TabulatedWeight::slope_at(double t) const { return std::isnan(t) ? t : slope_of(piece_of(t)); }

double TabulatedWeight::least_slope() const {
  return std::min({below, above, *std::min_element(inner_slopes.begin(), inner_slopes.end())});
}

double TabulatedWeight::greatest_slope() const {
  return std::max({below, above, *std::max_element(inner_slopes.begin(), inner_slopes.end())});
}

}  // namespace mvl
