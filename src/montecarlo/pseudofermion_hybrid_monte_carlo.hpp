#pragma once

#include <cstdint>

#include "montecarlo/hybrid_monte_carlo.hpp"
#include "montecarlo/pseudofermion_trajectories.hpp"

namespace mvl {

// Hybrid Monte Carlo sampling of exp(-S) |det D|^k for even k = 2 m with m
// pseudofermion fields (pseudofermion_potential.hpp), on the types whose D
// has neither a structural kernel nor sectors of its number of negative
// eigenvalues (has_fermion_sectors): there D^2 = |D|^2 and no move across
// the zeros of det D is needed, the spectrum being symmetric about zero.
//
// Each call runs the trajectories of pseudofermion_trajectories
// (pseudofermion_trajectories.hpp: the order of the variates, and why the
// chain is exact for any force tolerance) with leapfrog steps of fixed count
// under S, and a rejected trajectory restores every M_k bit for bit.
//
// With k = 0 update_dirac is HybridMonteCarlo's, bit for bit. Equal seeds and
// call sequences give identical chains, and a call of 2t trajectories is two
// calls of t.
class PseudofermionHybridMonteCarlo : public HybridMonteCarlo {
 public:
  // Throws std::invalid_argument for a negative or odd number of flavours, a
  // tolerance outside (0, 1), and as HybridMonteCarlo.
  PseudofermionHybridMonteCarlo(double g_2, double g_4, double step_size, int steps_per_trajectory,
                                int num_trajectories, std::uint32_t seed, double jitter, int flavours,
                                double force_tolerance, double action_tolerance);

  // Throws std::invalid_argument (before any variate) for an operator with a
  // structural kernel or with sectors, when flavours > 0.
  double update_dirac(IDiracOperator& dirac) override;

  int flavours() const override { return flavours_; }
  double force_tolerance() const { return force_tolerance_; }
  double action_tolerance() const { return action_tolerance_; }
  // CG solves and iterations since construction, in the force and in the accept step.
  std::int64_t force_solves() const { return solves_.force_solves; }
  std::int64_t force_iterations() const { return solves_.force_iterations; }
  std::int64_t action_solves() const { return solves_.action_solves; }
  std::int64_t action_iterations() const { return solves_.action_iterations; }

 private:
  int flavours_;
  double force_tolerance_;
  double action_tolerance_;
  PseudofermionSolves solves_;
};

}  // namespace mvl
