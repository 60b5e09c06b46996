#pragma once

#include <cstdint>

#include "montecarlo/hamiltonian_dynamics.hpp"

namespace mvl {

class GslRng;
class IDiracOperator;
class IPotential;

// The CG solves and their iterations of pseudofermion trajectories: those of
// the force (one per gradient evaluation) and those of the accept step.
struct PseudofermionSolves {
  std::int64_t force_solves = 0, force_iterations = 0, action_solves = 0, action_iterations = 0;
};

// settings.trajectories Hybrid Monte Carlo trajectories of exp(-S_0) |det D|^k,
// k = flavours = 2 m > 0 even, S_0 the potential `base`, with m pseudofermion
// fields (pseudofermion_potential.hpp) on an operator without structural
// kernel and without sectors (has_fermion_sectors); returns the fraction
// accepted and adds to `totals` and `solves`.
//
// Each trajectory draws, from `rng` and in this order:
//   1. u from uniform(): the step is step_size (1 + jitter (2u - 1));
//   2. only with random_lengths, u from uniform(): the trajectory makes
//      1 + floor(u (2 steps - 1)) integrator steps (else `steps`), as in
//      hybrid_monte_carlo;
//   3. the heat bath of the fields: eta, m columns of d N^2 standard complex
//      Gaussians (real and imaginary parts N(0, 1/2), density
//      pi^(-d N^2) exp(-|eta|^2), row by row and real part first), and
//      phi = D eta, so that phi has the density of exp(-phi^H D^{-2} phi)
//      exactly and the fields' action at the start is |eta|^2;
//   4. the momenta, by draw_momenta;
//   then the integrator steps (leapfrog or Omelyan) under
//   S_0 + sum_f phi_f^H D^{-2} phi_f with the force from CG solves to
//   force_tolerance, and
//   5. the Metropolis test on dH, with the fields' action at the end from a
//      solve to action_tolerance: accept when dH < 0 without a variate,
//      reject a NaN dH without a variate, otherwise draw u and accept when
//      exp(-dH) > u.
// The heat bath comes after the length variate and before the momenta, so
// that hybrid_monte_carlo's variates 1, 2 and 4 keep their order. A rejected
// trajectory restores every M_k bit for bit. The potential is evaluated at
// the start of every trajectory (the fields change there), so no gradient is
// carried from one trajectory or call to the next.
//
// Exactness. The force is a deterministic function of the matrices (CG from
// zero), so the integrator's map is reversible and preserves volume whatever
// force_tolerance is: a loose force costs acceptance only, also where the
// gradient of S_0 jumps (a tabulated weight of Tr D^2). The accept step
// samples exp(-H~), H~ with the fields' action from the solve to
// action_tolerance: a residual vector of norm r |phi| changes phi^H chi by
// |chi^H residual| <= r |phi| |chi|, which action_tolerance (1e-10 and below)
// makes negligible against the statistical errors. The chain is then exact
// for exp(-S_0) |det D|^k; a state where D^2 is singular has zero weight and
// is never entered (an action of +infinity is rejected).
//
// Throws std::invalid_argument, before any variate, for an operator with
// sectors or with a structural kernel (PseudofermionPotential), for odd or
// non-positive flavours, and for a tolerance outside (0, 1).
double pseudofermion_trajectories(IPotential& base, IDiracOperator& dirac, GslRng& rng,
                                  const TrajectorySettings& settings, int flavours, double force_tolerance,
                                  double action_tolerance, TrajectoryCounters& totals, PseudofermionSolves& solves);

}  // namespace mvl
