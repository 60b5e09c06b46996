/*
 * Runs single-entry Metropolis sweeps on the matrices of a Dirac operator, weighing each proposal
 * by the change of the action and, for a nonzero number of flavours, of the fermion determinant.
 * The sampler passes its settings and generator to the free function and turns the accepted count
 * into a rate.
 */
#include "montecarlo/fermion_metropolis.hpp"

#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/fermion_decision.hpp"
#include "montecarlo/fermion_determinant.hpp"
#include "montecarlo/single_entry_sweeps.hpp"
#include "random/gsl_rng.hpp"

namespace mvl {

FermionMetropolis::FermionMetropolis(double g_2, double g_4, double scale, int num_steps, std::uint32_t seed,
                                     int flavours)
    : Metropolis(g_2, g_4, scale, num_steps, seed), flavours_(checked_flavours(flavours)) {}

std::int64_t fermion_sweeps(IDiracOperator& dirac, const SamplerSettings& s, int flavours, GslRng& rng) {
  const std::int64_t steps_per_sweep = single_entry::proposals_per_sweep(dirac);
  // Returns before any variate is drawn, also when a sweep is empty: n = n_L = N = 1 gives 1 - 1 =
  // 0 proposals.
  if (s.num_steps <= 0 || steps_per_sweep <= 0) return 0;
  single_entry::IncrementalPricer pricer(dirac);
  single_entry::CanonicalDecision bosonic{s.g_2, s.g_4};
  if (flavours == 0) {  // nothing of D is formed
    return single_entry::run_sweeps(dirac, pricer, bosonic, rng, s.scale, s.num_steps, steps_per_sweep);
  }
  single_entry::FermionDecision<single_entry::CanonicalDecision> decision(bosonic, dirac, flavours);
  return single_entry::run_sweeps(dirac, pricer, decision, rng, s.scale, s.num_steps, steps_per_sweep);
}

double FermionMetropolis::update_dirac(IDiracOperator& dirac) {
  const SamplerSettings s = settings();
  return acceptance_rate(fermion_sweeps(dirac, s, flavours_, generator()), single_entry::proposals_per_sweep(dirac),
                         s.num_steps);
}

}  // namespace mvl
