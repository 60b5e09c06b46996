#pragma once

namespace mvl {

class IDiracOperator;

// A spectral action: a real functional of a Dirac operator.
// Implementations only read the operator and keep no cached value.
class IAction {
 public:
  virtual ~IAction() = default;
  virtual double calculate_s(const IDiracOperator& dirac) const = 0;
};

// S(D) = g_2 Tr D^2 + g_4 Tr D^4, the sums of squares and fourth powers of the
// eigenvalues of D. Any coupling value is accepted as it is.
class Action : public IAction {
 public:
  Action(double g_2, double g_4) : g_2(g_2), g_4(g_4) {}

  double get_g2() const { return g_2; }
  double get_g4() const { return g_4; }
  void set_params(double new_g_2, double new_g_4) {
    g_2 = new_g_2;
    g_4 = new_g_4;
  }

  double calculate_s(const IDiracOperator& dirac) const override;

 private:
  double g_2;
  double g_4;
};

}  // namespace mvl
