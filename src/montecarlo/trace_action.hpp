#pragma once

namespace mvl {

// An action that depends on D only through Tr D^2 and Tr D^4, linear in
// Tr D^4: S = F(Tr D^2) + g_4 Tr D^4. The eigenvalue moves of the one-matrix
// types take the action in this form (the spectrum of D, and so both traces,
// are functions of the eigenvalues of M).
//
// Implementations guarantee that S(t_2 + a, t_4) - S(t_2, t_4) >=
// least_slope_d2() a and <= greatest_slope_d2() a for every a >= 0 (bounds of
// dF/dt_2), and that
// S(t_2, t_4 + b) - S(t_2, t_4) = coupling_d4() b; these numbers size the
// range over which the moves propose.
class TraceAction {
 public:
  virtual ~TraceAction() = default;
  virtual double operator()(double trace_d2, double trace_d4) const = 0;
  virtual double least_slope_d2() const = 0;
  virtual double greatest_slope_d2() const = 0;
  virtual double coupling_d4() const = 0;
};

// S = g_2 Tr D^2 + g_4 Tr D^4, the canonical action.
class QuarticTraceAction final : public TraceAction {
 public:
  QuarticTraceAction(double g_2, double g_4) : g_2(g_2), g_4(g_4) {}
  double operator()(double trace_d2, double trace_d4) const override { return g_2 * trace_d2 + g_4 * trace_d4; }
  double least_slope_d2() const override { return g_2; }
  double greatest_slope_d2() const override { return g_2; }
  double coupling_d4() const override { return g_4; }

 private:
  double g_2, g_4;
};

}  // namespace mvl
