#include "montecarlo/fermion_metropolis.hpp"

#include <memory>
#include <stdexcept>

#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/fermion_determinant.hpp"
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

std::int64_t fermion_sweeps(IDiracOperator& dirac, const SamplerSettings& s, int flavours, GslRng& rng) {
  const int num_matrices = dirac.get_num_matrices();
  const int side = dirac.get_matrix_dimension();
  const int num_h = dirac.get_num_h();
  const std::int64_t steps_per_sweep =
      static_cast<std::int64_t>(num_matrices) * side * side - dirac.get_num_l();
  std::int64_t accepted = 0;
  if (s.num_steps > 0 && steps_per_sweep > 0) {
    single_entry::IncrementalPricer pricer(dirac);
    // With k = 0 nothing of D is formed.
    const std::unique_ptr<FermionDeterminant> fermion =
        flavours > 0 ? std::make_unique<FermionDeterminant>(dirac) : nullptr;
    for (int sweep = 0; sweep < s.num_steps; ++sweep) {
      pricer.start_sweep();
      if (fermion && sweep > 0) fermion->refresh(dirac);
      for (std::int64_t step = 0; step < steps_per_sweep; ++step) {
        const Proposal proposal = draw_proposal(rng, num_matrices, side, s.scale);
        double delta = s.g_2 * pricer.delta_trace_d2(proposal) + s.g_4 * pricer.delta_trace_d4(proposal);
        const bool weighted = fermion && fermion->in_support();
        if (weighted) delta -= flavours * fermion->log_ratio(dirac, proposal);
        if (!metropolis_accepts(delta, rng)) continue;
        pricer.accept(proposal);
        if (weighted) fermion->accept();
        ++accepted;
        if (proposal.i == proposal.j && proposal.m >= num_h) pricer.recentre(proposal.m);
      }
    }
  }
  return accepted;
}

double FermionMetropolis::update_dirac(IDiracOperator& dirac) {
  const SamplerSettings s = settings();
  const std::int64_t steps_per_sweep =
      static_cast<std::int64_t>(dirac.get_num_matrices()) * dirac.get_matrix_dimension() *
          dirac.get_matrix_dimension() -
      dirac.get_num_l();
  return acceptance_rate(fermion_sweeps(dirac, s, flavours_, generator()), steps_per_sweep, s.num_steps);
}

}  // namespace mvl
