#include "montecarlo/metropolis.hpp"

#include <cmath>
#include <vector>

#include "dirac/dirac_operator_interface.hpp"
#include "pricing/incremental_traces.hpp"
#include "pricing/trace_drift.hpp"
#include "random/gsl_rng.hpp"

namespace mvl {

namespace {

// Prices with the stand-alone functions on the operator itself.
class ReferencePricer {
 public:
  explicit ReferencePricer(IDiracOperator& dirac) : dirac(dirac) {}
  double delta_trace_d2(const Proposal& p) const { return mvl::delta_trace_d2(dirac, p.m, p.i, p.j, p.dz); }
  double delta_trace_d4(const Proposal& p) const { return mvl::delta_trace_d4(dirac, p.m, p.i, p.j, p.dz); }
  void accept(const Proposal& p) { apply_proposal((*dirac.get_matrices())[p.m], p); }
  void recentre(int m) { recentre_drifted_trace((*dirac.get_matrices())[m]); }
  void start_sweep() {}

 private:
  IDiracOperator& dirac;
};

// Recomputes the cached products every few sweeps, so that the rounding of
// the incremental updates never accumulates over long calls.
class IncrementalPricer : public IncrementalTraces {
 public:
  explicit IncrementalPricer(IDiracOperator& dirac) : IncrementalTraces(dirac), dirac(dirac) {}
  void recentre(int m) {
    if (recentre_drifted_trace((*dirac.get_matrices())[m])) refresh();
  }
  void start_sweep() {
    if (sweeps_started > 0 && sweeps_started % kSweepsPerRefresh == 0) refresh();
    ++sweeps_started;
  }

 private:
  static constexpr int kSweepsPerRefresh = 16;
  IDiracOperator& dirac;
  int sweeps_started = 0;
};

}  // namespace

Metropolis::Metropolis(double g_2, double g_4, double scale, int num_steps, std::uint32_t seed, Pricing pricing)
    : action(std::make_unique<Action>(g_2, g_4)), scale(scale), num_steps(num_steps),
      rng(std::make_unique<GslRng>(seed)), pricing(pricing) {}

SamplerSettings Metropolis::settings() const { return {action->get_g2(), action->get_g4(), scale, num_steps}; }

void Metropolis::set_settings(const SamplerSettings& settings) {
  action->set_params(settings.g_2, settings.g_4);
  scale = settings.scale;
  num_steps = settings.num_steps;
}

GslRng& Metropolis::generator() { return *rng; }

Metropolis::~Metropolis() {
  // The generator goes first, then the action.
  rng.reset();
  action.reset();
}

double Metropolis::update_dirac(IDiracOperator& dirac) {
  const int n = dirac.get_num_matrices();
  const int side = dirac.get_matrix_dimension();
  const std::int64_t steps_per_sweep =
      static_cast<std::int64_t>(n) * side * side - static_cast<std::int64_t>(dirac.get_num_l());
  const SweepShape shape{n, side, dirac.get_num_h()};
  std::int64_t accepted = 0;
  if (num_steps > 0 && steps_per_sweep > 0) {
    if (pricing == Pricing::reference) {
      ReferencePricer pricer(dirac);
      accepted = run_sweeps(pricer, shape, steps_per_sweep);
    } else {
      IncrementalPricer pricer(dirac);
      accepted = run_sweeps(pricer, shape, steps_per_sweep);
    }
  }
  return acceptance_rate(accepted, steps_per_sweep, num_steps);
}

template <class Pricer>
std::int64_t Metropolis::run_sweeps(Pricer& pricer, const SweepShape& shape, std::int64_t steps_per_sweep) {
  std::int64_t accepted = 0;
  for (int sweep = 0; sweep < num_steps; ++sweep) {
    pricer.start_sweep();
    for (std::int64_t s = 0; s < steps_per_sweep; ++s) accepted += step(pricer, shape);
  }
  return accepted;
}

template <class Pricer>
int Metropolis::step(Pricer& pricer, const SweepShape& shape) {
  const Proposal proposal = draw_proposal(*rng, shape.num_matrices, shape.matrix_dimension, scale);
  const double d2 = pricer.delta_trace_d2(proposal);
  const double d4 = pricer.delta_trace_d4(proposal);
  const double delta_s = action->get_g2() * d2 + action->get_g4() * d4;
  if (!metropolis_accepts(delta_s, *rng)) return 0;
  pricer.accept(proposal);
  // Only a diagonal change moves the trace, and only that of an L-type matrix is free.
  if (proposal.i == proposal.j && proposal.m >= shape.num_h) pricer.recentre(proposal.m);
  return 1;
}

double acceptance_rate(std::int64_t accepted, std::int64_t steps_per_sweep, std::int64_t num_steps) {
  return static_cast<double>(accepted) / static_cast<double>(steps_per_sweep * num_steps);
}

}  // namespace mvl
