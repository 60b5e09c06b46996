#include "montecarlo/multicanonical.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/single_entry_sweeps.hpp"
#include "random/gsl_rng.hpp"

namespace mvl {

namespace {

// exp(-W(Tr D^2) - g_4 Tr D^4), with the running Tr D^2.
class TabulatedDecision {
 public:
  TabulatedDecision(const TabulatedWeight& weight, double g_4)
      : weight(weight), g_4(g_4), trace_d2(std::numeric_limits<double>::quiet_NaN()) {}
  void start_sweep(const IDiracOperator& dirac) { trace_d2 = dirac.trace_d2(); }
  double delta(double d_trace_d2, double d_trace_d4) const {
    return weight.change(trace_d2, d_trace_d2) + g_4 * d_trace_d4;
  }
  void accept(double d_trace_d2) { trace_d2 += d_trace_d2; }
  double running_trace_d2() const { return trace_d2; }

 private:
  const TabulatedWeight& weight;
  double g_4;
  double trace_d2;
};

}  // namespace

TabulatedTraceAction::TabulatedTraceAction(const TabulatedWeight& weight, double g_4) : weight(weight), g_4(g_4) {
  if (!(g_4 > 0.0) && !(weight.least_slope() > 0.0)) {
    throw std::invalid_argument("eigenvalue moves with a tabulated weight need g_4 > 0 or a weight rising everywhere");
  }
}

Multicanonical::Multicanonical(TabulatedWeight weight, double g_4, double scale, int num_steps, std::uint32_t seed,
                               Pricing pricing)
    : tabulated(std::move(weight)), g_4(g_4), scale(scale), num_steps(num_steps),
      rng(std::make_unique<GslRng>(seed)), pricing(pricing), running(std::numeric_limits<double>::quiet_NaN()) {}

Multicanonical::~Multicanonical() = default;

void Multicanonical::set_weight(TabulatedWeight weight) { tabulated = std::move(weight); }

void Multicanonical::set_settings(const MulticanonicalSettings& settings) {
  g_4 = settings.g_4;
  scale = settings.scale;
  num_steps = settings.num_steps;
}

double Multicanonical::update_dirac(IDiracOperator& dirac) {
  TabulatedDecision decision(tabulated, g_4);
  const double rate = single_entry::update(dirac, decision, *rng, scale, num_steps, pricing);
  if (num_steps > 0) running = decision.running_trace_d2();
  return rate;
}

}  // namespace mvl
