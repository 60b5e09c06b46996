#pragma once

#include <optional>

#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/fermion_determinant.hpp"
#include "pricing/trace_deltas.hpp"

namespace mvl::single_entry {

// The decision of a bosonic weight (a Decision of single_entry_sweeps.hpp)
// times |det' D|^k, k = flavours >= 1:
//   Delta = Delta_bosonic - k (log |det' D'| - log |det' D|),
// the ratio from FermionDeterminant on the operator the sweeps run on.
// D^{-1} (or the spectrum, for the types with a structural kernel) is formed
// at the first sweep and recomputed at the start of every later one, which
// bounds the rounding of its Woodbury updates. While D is a zero of det' D
// (FermionDeterminant::in_support() false: M_k = 0, the identity start of
// (0, 1) and (0, 2)) a sweep decides on the bosonic weight alone; from a
// configuration inside the support no proposal onto a zero is ever accepted
// (its log ratio is -infinity), so the chain never leaves it.
//
// The bosonic decision is called exactly as without fermions, so the variates
// and their order are those of the bosonic sampler.
template <class Bosonic>
class FermionDecision {
 public:
  FermionDecision(Bosonic& bosonic, IDiracOperator& dirac, int flavours)
      : bosonic(bosonic), dirac(dirac), flavours(flavours) {}

  void start_sweep(const IDiracOperator& current) {
    bosonic.start_sweep(current);
    if (fermion) {
      fermion->refresh(current);
    } else {
      fermion.emplace(current);
    }
  }

  double delta(const Proposal& proposal, double d_trace_d2, double d_trace_d4) {
    double change = bosonic.delta(proposal, d_trace_d2, d_trace_d4);
    weighted = fermion->in_support();
    if (weighted) change -= flavours * fermion->log_ratio(dirac, proposal);
    return change;
  }

  void accept(const Proposal& proposal, double d_trace_d2) {
    bosonic.accept(proposal, d_trace_d2);
    if (weighted) fermion->accept();
  }

 private:
  Bosonic& bosonic;
  IDiracOperator& dirac;
  int flavours;
  std::optional<FermionDeterminant> fermion;
  bool weighted = false;  // whether the last delta() priced the fermions
};

}  // namespace mvl::single_entry
