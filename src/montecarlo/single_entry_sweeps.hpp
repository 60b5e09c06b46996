#pragma once

#include <cstdint>
#include <memory>

#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/metropolis.hpp"
#include "pricing/incremental_traces.hpp"
#include "pricing/trace_deltas.hpp"
#include "pricing/trace_drift.hpp"
#include "random/gsl_rng.hpp"

// The sweeps shared by the single-entry samplers (Metropolis, Multicanonical):
// the proposals, their pricing and the bookkeeping of accepted ones, with the
// decision left to the sampler. The variates are those Metropolis documents:
// u1 .. u5 for the proposal (draw_proposal), then u6 only when the decision's
// Delta is not negative (metropolis_accepts).
//
// A Decision prices a proposal from its Delta Tr D^2 and Delta Tr D^4 (and,
// for a weight that is not a function of the traces, the proposal itself):
//   void start_sweep(const IDiracOperator&)  before every sweep, on the operator as it is;
//   double delta(const Proposal&, double d_trace_d2, double d_trace_d4)  the change of -log(weight);
//   void accept(const Proposal&, double d_trace_d2)  after a proposal was accepted and written.
namespace mvl::single_entry {

// exp(-S): Delta S = g_2 Delta Tr D^2 + g_4 Delta Tr D^4.
struct CanonicalDecision {
  double g_2, g_4;
  void start_sweep(const IDiracOperator&) {}
  double delta(const Proposal&, double d_trace_d2, double d_trace_d4) const {
    return g_2 * d_trace_d2 + g_4 * d_trace_d4;
  }
  void accept(const Proposal&, double) {}
};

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
// the incremental updates never accumulates over long calls (nor over the
// calls of a sampler that keeps its pricer, whose count of sweeps runs on).
class IncrementalPricer : public IncrementalTraces {
 public:
  explicit IncrementalPricer(IDiracOperator& dirac) : IncrementalTraces(dirac), dirac(&dirac) {}
  // IncrementalTraces::adopt, for the pricer as a whole.
  bool adopt(IDiracOperator& other) {
    if (!IncrementalTraces::adopt(other)) return false;
    dirac = &other;
    return true;
  }
  void recentre(int m) {
    if (recentre_drifted_trace((*dirac->get_matrices())[m])) refresh();
  }
  void start_sweep() {
    if (sweeps_started > 0 && sweeps_started % kSweepsPerRefresh == 0) refresh();
    ++sweeps_started;
  }

 private:
  static constexpr int kSweepsPerRefresh = 16;
  IDiracOperator* dirac;
  int sweeps_started = 0;
};

// The pricer a sampler keeps between its calls (Pricing::kept): the one
// from the last call when it adopts `dirac`, a new one otherwise.
inline IncrementalPricer& kept_pricer(std::unique_ptr<IncrementalPricer>& kept, IDiracOperator& dirac) {
  if (!kept || !kept->adopt(dirac)) kept = std::make_unique<IncrementalPricer>(dirac);
  return *kept;
}

template <class Pricer, class Decision>
std::int64_t run_sweeps(IDiracOperator& dirac, Pricer& pricer, Decision& decision, GslRng& rng, double scale,
                        int num_sweeps, std::int64_t steps_per_sweep) {
  const int num_matrices = dirac.get_num_matrices();
  const int side = dirac.get_matrix_dimension();
  const int num_h = dirac.get_num_h();
  std::int64_t accepted = 0;
  for (int sweep = 0; sweep < num_sweeps; ++sweep) {
    pricer.start_sweep();
    decision.start_sweep(dirac);
    for (std::int64_t s = 0; s < steps_per_sweep; ++s) {
      const Proposal proposal = draw_proposal(rng, num_matrices, side, scale);
      const double d2 = pricer.delta_trace_d2(proposal);
      const double d4 = pricer.delta_trace_d4(proposal);
      if (!metropolis_accepts(decision.delta(proposal, d2, d4), rng)) continue;
      pricer.accept(proposal);
      decision.accept(proposal, d2);
      ++accepted;
      // Only a diagonal change moves the trace, and only that of an L-type matrix is free.
      if (proposal.i == proposal.j && proposal.m >= num_h) pricer.recentre(proposal.m);
    }
  }
  return accepted;
}

// The proposals of a sweep: n N^2 - n_L, the real degrees of freedom of the
// matrices less the free traces of the L-type ones.
inline std::int64_t proposals_per_sweep(const IDiracOperator& dirac) {
  const std::int64_t side = dirac.get_matrix_dimension();
  return dirac.get_num_matrices() * side * side - dirac.get_num_l();
}

// num_sweeps sweeps of n N^2 - n_L proposals on `dirac`; the acceptance rate.
// With Pricing::kept the pricer is `kept` (see kept_pricer) and stays there.
template <class Decision>
double update(IDiracOperator& dirac, Decision& decision, GslRng& rng, double scale, int num_sweeps, Pricing pricing,
              std::unique_ptr<IncrementalPricer>& kept) {
  const std::int64_t steps_per_sweep = proposals_per_sweep(dirac);
  std::int64_t accepted = 0;
  if (num_sweeps > 0 && steps_per_sweep > 0) {
    if (pricing == Pricing::reference) {
      ReferencePricer pricer(dirac);
      accepted = run_sweeps(dirac, pricer, decision, rng, scale, num_sweeps, steps_per_sweep);
    } else if (pricing == Pricing::kept) {
      accepted = run_sweeps(dirac, kept_pricer(kept, dirac), decision, rng, scale, num_sweeps, steps_per_sweep);
    } else {
      IncrementalPricer pricer(dirac);
      accepted = run_sweeps(dirac, pricer, decision, rng, scale, num_sweeps, steps_per_sweep);
    }
  }
  return acceptance_rate(accepted, steps_per_sweep, num_sweeps);
}

}  // namespace mvl::single_entry
