#include "montecarlo/multicanonical.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "action/action_gradient.hpp"
#include "action/fermion_potential.hpp"
#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/fermion_decision.hpp"
#include "montecarlo/fermion_determinant.hpp"
#include "montecarlo/hamiltonian_dynamics.hpp"
#include "montecarlo/pseudofermion_trajectories.hpp"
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
  double delta(const Proposal&, double d_trace_d2, double d_trace_d4) const {
    return weight.change(trace_d2, d_trace_d2) + g_4 * d_trace_d4;
  }
  void accept(const Proposal&, double d_trace_d2) { trace_d2 += d_trace_d2; }
  double running_trace_d2() const { return trace_d2; }

 private:
  const TabulatedWeight& weight;
  double g_4;
  double trace_d2;
};

// S = W(Tr D^2) + g_4 Tr D^4 as a potential of Hamiltonian dynamics: the
// canonical gradient with g_2 = W'(T), T = Tr D^2 of the matrices it is taken at.
class TabulatedPotential final : public IPotential {
 public:
  // The coupling of `canonical` is W' at the point of each evaluation, set there.
  TabulatedPotential(const IDiracOperator& dirac, const TabulatedWeight& weight, double g_4)
      : canonical(dirac, 0.0, g_4), weight(weight), g_4(g_4) {}
  ActionTraces evaluate(const std::vector<arma::cx_mat>& matrices, std::vector<arma::cx_mat>& gradient) override {
    canonical.set_g2(weight.slope_at(canonical.trace_d2(matrices)));
    return canonical.evaluate(matrices, gradient);
  }
  double action(const ActionTraces& traces) const override { return weight(traces.trace_d2) + g_4 * traces.trace_d4; }

 private:
  ActionGradient canonical;
  const TabulatedWeight& weight;
  double g_4;
};

FermionSettings checked_fermions(const FermionSettings& fermions, int flavours) {
  if (fermions.method != FermionMethod::pseudofermion) return fermions;
  if (flavours % 2 != 0) throw std::invalid_argument("pseudofermions need an even number of flavours");
  const auto inside = [](double tolerance) { return tolerance > 0.0 && tolerance < 1.0; };
  if (!inside(fermions.force_tolerance) || !inside(fermions.action_tolerance)) {
    throw std::invalid_argument("the CG tolerances must lie in (0, 1)");
  }
  return fermions;
}

MulticanonicalSettings checked(const MulticanonicalSettings& settings) {
  if (settings.trajectory_steps < 0) throw std::invalid_argument("trajectory_steps must not be negative.");
  if (settings.trajectory_steps > 0) {
    if (!(std::isfinite(settings.scale) && settings.scale > 0.0)) {
      throw std::invalid_argument("step_size must be finite and positive.");
    }
    if (!(settings.jitter >= 0.0 && settings.jitter <= 1.0)) throw std::invalid_argument("jitter must lie in [0, 1].");
    if (settings.num_steps < 0) throw std::invalid_argument("num_trajectories must not be negative.");
  }
  return settings;
}

}  // namespace

TabulatedTraceAction::TabulatedTraceAction(const TabulatedWeight& weight, double g_4) : weight(weight), g_4(g_4) {
  if (!(g_4 > 0.0) && !(weight.least_slope() > 0.0)) {
    throw std::invalid_argument("eigenvalue moves with a tabulated weight need g_4 > 0 or a weight rising everywhere");
  }
}

Multicanonical::Multicanonical(TabulatedWeight weight, const MulticanonicalSettings& settings, std::uint32_t seed,
                               Pricing pricing, int flavours, const FermionSettings& fermions)
    : tabulated(std::move(weight)), flavours_(checked_flavours(flavours)),
      fermion_(checked_fermions(fermions, flavours_)), current(checked(settings)), rng(std::make_unique<GslRng>(seed)), pricing(pricing),
      running(std::numeric_limits<double>::quiet_NaN()) {}

Multicanonical::~Multicanonical() = default;

void Multicanonical::set_weight(TabulatedWeight weight) {
  tabulated = std::move(weight);
  kept_gradient.valid = false;
}

void Multicanonical::set_settings(const MulticanonicalSettings& settings) {
  const MulticanonicalSettings accepted = checked(settings);
  // Only g_4 enters the potential whose gradient is kept (a NaN counts as a change).
  if (!(accepted.g_4 == current.g_4)) kept_gradient.valid = false;
  current = accepted;
}

double Multicanonical::update_dirac(IDiracOperator& dirac) {
  if (current.trajectory_steps > 0) {
    if (current.num_steps == 0) return std::numeric_limits<double>::quiet_NaN();
    TabulatedPotential tabulated_potential(dirac, tabulated, current.g_4);
    const TrajectorySettings trajectories{current.scale,       current.jitter,    current.trajectory_steps,
                                          current.num_steps,   current.integrator, current.random_lengths};
    TrajectoryCounters totals;
    if (flavours_ > 0 && fermion_.method == FermionMethod::pseudofermion) {
      return pseudofermion_trajectories(tabulated_potential, dirac, *rng, trajectories, flavours_,
                                        fermion_.force_tolerance, fermion_.action_tolerance, totals, solves_);
    }
    std::optional<FermionPotential> fermionic;  // with k = 0 nothing of D is formed
    if (flavours_ > 0) fermionic.emplace(tabulated_potential, dirac, flavours_);
    IPotential& potential = fermionic ? static_cast<IPotential&>(*fermionic) : tabulated_potential;
    return hybrid_monte_carlo(potential, *rng, trajectories, dirac, totals,
                              pricing == Pricing::kept ? &kept_gradient : nullptr);
  }
  TabulatedDecision decision(tabulated, current.g_4);
  double rate;
  if (flavours_ > 0) {
    single_entry::FermionDecision<TabulatedDecision> fermionic(decision, dirac, flavours_);
    rate = single_entry::update(dirac, fermionic, *rng, current.scale, current.num_steps, pricing, kept_pricer);
  } else {
    rate = single_entry::update(dirac, decision, *rng, current.scale, current.num_steps, pricing, kept_pricer);
  }
  if (current.num_steps > 0) running = decision.running_trace_d2();
  return rate;
}

}  // namespace mvl
