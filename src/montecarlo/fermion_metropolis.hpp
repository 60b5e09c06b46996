#pragma once

#include <cstdint>

#include "montecarlo/metropolis.hpp"

namespace mvl {

// Single-entry Metropolis sampling of exp(-S) |det' D|^k: the bosonic weight
// times the complex fermion integral of k flavours, det' the product of the
// eigenvalues of D that are not structurally zero (FermionDeterminant).
//
// Proposals, their variates and their order are those of Metropolis (u1 .. u5,
// then u6 unless the change of -log(weight) is negative); a proposal is
// accepted with probability min(1, exp(-Delta S) |det' D' / det' D|^k), the
// ratio from the matrix determinant lemma on a kept D^{-1} (recomputed at the
// start of every sweep) or, for the types with a structural kernel, from the
// spectrum of D'. A proposal to a zero of det' D is never accepted, so
// a chain that has entered the support of the weight stays in it; the sweeps
// that start at a zero of det' D (M_k = 0, the identity start of (0, 1) and
// (0, 2)) sample
// exp(-S) alone until one starts inside the support. With k = 0 the chain is
// the one Metropolis makes, bit for bit.
//
// Everything Metropolis exposes (settings(), set_settings(), generator())
// decides how the chain continues, with flavours(), fixed at construction.
class FermionMetropolis : public Metropolis {
 public:
  // Throws std::invalid_argument for a negative number of flavours.
  FermionMetropolis(double g_2, double g_4, double scale, int num_steps, std::uint32_t seed, int flavours);

  double update_dirac(IDiracOperator& dirac) override;

  int flavours() const override { return flavours_; }

 private:
  int flavours_;
};

// settings.num_steps sweeps of the single-entry moves that FermionMetropolis
// makes, with the variates drawn from `rng`: the sampler's own sweeps, and the
// zero-crossing moves of FermionHybridMonteCarlo. Returns the proposals
// accepted; a sweep has n N^2 - n_L proposals.
std::int64_t fermion_sweeps(IDiracOperator& dirac, const SamplerSettings& settings, int flavours, GslRng& rng);

}  // namespace mvl
