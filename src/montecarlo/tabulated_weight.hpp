#pragma once

#include <vector>

namespace mvl {

// A weight W(T) of one real variable, tabulated at K + 1 equally spaced nodes
// t_0 = T_low < t_1 < ... < t_K = T_high, linear between neighbouring nodes and
// continued linearly beyond the table:
//   W(T) = W(T_low)  + slope_below (T - T_low)   for T < T_low,
//   W(T) = W(T_high) + slope_above (T - T_high)  for T > T_high.
// The multicanonical sampler uses it with T = Tr D^2: a weight that flattens
// the distribution of Tr D^2 over [T_low, T_high]. Beyond the table the caller
// gives the slopes of the canonical weights g_2 Tr D^2 of the couplings at the
// two ends (slope_below the g_2 whose <Tr D^2> is T_low, slope_above the one
// whose <Tr D^2> is T_high), so that the tails are canonical tails.
//
// The pieces are [t_k, t_(k+1)) for k = 0 .. K-1, the half-line below T_low and
// the half-line from T_high on, with t_k = T_low + k (T_high - T_low) / K
// (t_K = T_high exactly). Guarantees: W(t_k) is the tabulated value exactly;
// on each piece W is the linear function through its end values (the slope
// of an inner piece is the difference of its end values over its width);
// change(t, dt) is slope * dt, one product, when t and t + dt lie on the same
// piece, so that a linear W of slope g changes by exactly g dt; W, slope_at and
// change return NaN for a NaN argument.
class TabulatedWeight {
 public:
  // Throws std::invalid_argument unless T_low < T_high (both finite), there
  // are at least two values, the values and both slopes are finite and the
  // nodes are distinct in double precision.
  TabulatedWeight(double t_low, double t_high, std::vector<double> values, double slope_below, double slope_above);

  // W(t).
  double operator()(double t) const;
  // W(t + dt) - W(t).
  double change(double t, double dt) const;
  // The slope of the piece that holds t: dW/dT wherever W is differentiable.
  double slope_at(double t) const;
  // The least slope of all pieces; W(b) - W(a) >= least_slope() (b - a) for b >= a.
  double least_slope() const;
  // The greatest slope of all pieces; W(b) - W(a) <= greatest_slope() (b - a) for b >= a.
  double greatest_slope() const;

  double t_low() const { return low; }
  double t_high() const { return high; }
  const std::vector<double>& values() const { return node_values; }
  double slope_below() const { return below; }
  double slope_above() const { return above; }

 private:
  // -1 below the table, k for [t_k, t_(k+1)), K from T_high on (NaN: -1).
  int piece_of(double t) const;
  double node(int k) const;
  double slope_of(int piece) const;
  double value_on(int piece, double t) const;

  double low, high;
  std::vector<double> node_values;
  double below, above;
  int intervals;                   // K
  double spacing;                  // (T_high - T_low) / K
  std::vector<double> inner_slopes;  // of the pieces [t_k, t_(k+1))
};

}  // namespace mvl
