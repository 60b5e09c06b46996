#include "montecarlo/fermion_metropolis.hpp"

#include <memory>
#include <stdexcept>

#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/fermion_decision.hpp"
#include "montecarlo/single_entry_sweeps.hpp"
#include "random/gsl_rng.hpp"

namespace mvl {

namespace {

int checked_flavours(int flavours) {
  if (flavours < 0) throw std::invalid_argument("the number of fermion flavours must be non-negative");
  return flavours;
}

}  // namespace

FermionMetropolis::FermionMetropolis(double g_2, double g_4, double scale, int num_steps, std::uint32_t seed,
                                     int flavours)
    : Metropolis(g_2, g_4, scale, num_steps, seed), flavours_(checked_flavours(flavours)) {}

double FermionMetropolis::update_dirac(IDiracOperator& dirac) {
  if (flavours_ == 0) return Metropolis::update_dirac(dirac);  // nothing of D is formed
  const SamplerSettings s = settings();
  single_entry::CanonicalDecision bosonic{s.g_2, s.g_4};
  single_entry::FermionDecision<single_entry::CanonicalDecision> decision(bosonic, dirac, flavours_);
  std::unique_ptr<single_entry::IncrementalPricer> unused;  // the pricer lives for one call
  return single_entry::update(dirac, decision, generator(), s.scale, s.num_steps, Pricing::incremental, unused);
}

}  // namespace mvl
