#pragma once

#include <cstdint>

#include "montecarlo/hybrid_monte_carlo.hpp"

namespace mvl {

// Hybrid Monte Carlo sampling of exp(-S) |det D|^k for even k = 2 m with m
// pseudofermion fields (pseudofermion_potential.hpp), on the types whose D
// has neither a structural kernel nor sectors of its number of negative
// eigenvalues (has_fermion_sectors): there D^2 = |D|^2 and no move across
// the zeros of det D is needed, the spectrum being symmetric about zero.
//
// Each trajectory draws, from the one generator and in this order:
//   1. u from uniform(): the step is step_size (1 + jitter (2u - 1));
//   2. the heat bath of the fields: eta, m columns of d N^2 standard complex
//      Gaussians (real and imaginary parts N(0, 1/2), density
//      pi^(-d N^2) exp(-|eta|^2), row by row and real part first), and
//      phi = D eta, so that phi has the density of exp(-phi^H D^{-2} phi)
//      exactly and the fields' action at the start is |eta|^2;
//   3. the momenta, by draw_momenta;
//   then steps_per_trajectory leapfrog steps under S + sum_f phi_f^H D^{-2} phi_f
//   with the force from CG solves to force_tolerance, and
//   4. the Metropolis test on dH, with the fields' action at the end from a
//      solve to action_tolerance: accept when dH < 0 without a variate,
//      otherwise draw u and accept when exp(-dH) > u.
// A rejected trajectory restores every M_k bit for bit.
//
// Exactness. The force is a deterministic function of the matrices (CG from
// zero), so the leapfrog map is reversible and preserves volume whatever
// force_tolerance is: a loose force costs acceptance only. The accept step
// samples exp(-H~), H~ with the fields' action from the solve to
// action_tolerance: a residual vector of norm r |phi| changes phi^H chi by
// |chi^H residual| <= r |phi| |chi|, which action_tolerance (1e-10 and
// below) makes negligible against the statistical errors. The chain is then
// exact for exp(-S) |det D|^k; a state where D^2 is singular has zero
// weight and is never entered (an action of +infinity is rejected).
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
  std::int64_t force_solves() const { return force_solves_; }
  std::int64_t force_iterations() const { return force_iterations_; }
  std::int64_t action_solves() const { return action_solves_; }
  std::int64_t action_iterations() const { return action_iterations_; }

 private:
  int flavours_;
  double force_tolerance_;
  double action_tolerance_;
  std::int64_t force_solves_ = 0, force_iterations_ = 0, action_solves_ = 0, action_iterations_ = 0;
};

}  // namespace mvl
