/*
 * Runs Hybrid Monte Carlo with pseudofermion fields, or the base class's update when there are no
 * flavours or no trajectories. Each call builds a fresh canonical gradient, passes it to
 * pseudofermion_trajectories with the inherited generator and counters, and adds the solve counts
 * to a member that runs on across calls.
 */
#include "montecarlo/pseudofermion_hybrid_monte_carlo.hpp"

#include <stdexcept>

#include "action/action_gradient.hpp"
#include "montecarlo/pseudofermion_trajectories.hpp"

namespace mvl {

namespace {

int checked_even_flavours(int value) {
  // Zero passes because it selects the chain without fermions; 3 and -2 both throw.
  if (value < 0 || value % 2 != 0) {
    throw std::invalid_argument("pseudofermions need an even, non-negative number of flavours");
  }
  return value;
}

double checked_tolerance(double value) {
  if (!(value > 0.0 && value < 1.0)) throw std::invalid_argument("the CG tolerances must lie in (0, 1)");
  return value;
}

}  // namespace

PseudofermionHybridMonteCarlo::PseudofermionHybridMonteCarlo(double g_2, double g_4, double step_size,
                                                             int steps_per_trajectory, int num_trajectories,
                                                             std::uint32_t seed, double jitter, int flavours,
                                                             double force_tolerance, double action_tolerance)
    : HybridMonteCarlo(g_2, g_4, step_size, steps_per_trajectory, num_trajectories, seed, jitter),
      flavours_(checked_even_flavours(flavours)), force_tolerance_(checked_tolerance(force_tolerance)),
      action_tolerance_(checked_tolerance(action_tolerance)) {}

double PseudofermionHybridMonteCarlo::update_dirac(IDiracOperator& dirac) {
  if (flavours_ == 0 || get_num_trajectories() == 0) return HybridMonteCarlo::update_dirac(dirac);
  ActionGradient base(dirac, get_g2(), get_g4());
  // Filled by position: step size, jitter, steps, trajectories. The integrator and the choice of
  // random lengths keep their defaults.
  const TrajectorySettings settings{get_step_size(), get_jitter(), get_steps_per_trajectory(), get_num_trajectories()};
  return pseudofermion_trajectories(base, dirac, generator(), settings, flavours_, force_tolerance_,
                                    action_tolerance_, mutable_counters(), solves_);
}

}  // namespace mvl
