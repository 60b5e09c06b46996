/*
 * Runs single-entry sweeps with the couplings, scale and generator the sampler holds; couplings
 * are read at the start of each update, so changed settings apply from the next call.
 */
#include "montecarlo/metropolis.hpp"

#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/single_entry_sweeps.hpp"
#include "random/gsl_rng.hpp"

namespace mvl {

Metropolis::Metropolis(double g_2, double g_4, double scale, int num_steps, std::uint32_t seed, Pricing pricing)
    : action(std::make_unique<Action>(g_2, g_4)), scale(scale), num_steps(num_steps),
      rng(std::make_unique<GslRng>(seed)), pricing(pricing) {}

SamplerSettings Metropolis::settings() const { return {action->get_g2(), action->get_g4(), scale, num_steps}; }

// Leaves generator and pricing mode untouched, so resuming a chain also needs the generator's
// state.
void Metropolis::set_settings(const SamplerSettings& settings) {
  action->set_params(settings.g_2, settings.g_4);
  scale = settings.scale;
  num_steps = settings.num_steps;
}

GslRng& Metropolis::generator() { return *rng; }

// Defined here because destroying kept_pricer needs the complete IncrementalPricer, which the
// header only forward-declares.
Metropolis::~Metropolis() {
  // The generator goes first, then the action.
  rng.reset();
  action.reset();
}

double Metropolis::update_dirac(IDiracOperator& dirac) {
  single_entry::CanonicalDecision decision{action->get_g2(), action->get_g4()};
  return single_entry::update(dirac, decision, *rng, scale, num_steps, pricing, kept_pricer);
}

double acceptance_rate(std::int64_t accepted, std::int64_t steps_per_sweep, std::int64_t num_steps) {
  // Casting before the division keeps the fraction: 30 accepted in 2 sweeps of 50 gives 0.3, not
  // 0.
  return static_cast<double>(accepted) / static_cast<double>(steps_per_sweep * num_steps);
}

}  // namespace mvl
