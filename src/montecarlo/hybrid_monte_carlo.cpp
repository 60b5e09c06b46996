/*
 * Samples a Dirac operator by hybrid Monte Carlo, delegating the trajectories to
 * hybrid_monte_carlo. The constructor and setters share the same range checks, so update_dirac
 * uses the stored settings without testing them again. The generator and counters are members and
 * carry over between calls.
 */
#include "montecarlo/hybrid_monte_carlo.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "action/action_gradient.hpp"

namespace mvl {

namespace {

double checked_step_size(double value) {
  if (!(std::isfinite(value) && value > 0.0)) throw std::invalid_argument("step_size must be finite and positive.");
  return value;
}

int checked_steps(int value) {
  if (value < 1) throw std::invalid_argument("steps_per_trajectory must be at least 1.");
  return value;
}

int checked_trajectories(int value) {
  if (value < 0) throw std::invalid_argument("num_trajectories must not be negative.");
  return value;
}

double checked_jitter(double value) {
  // NaN fails both comparisons, so the negated test rejects it, which value < 0.0 || value > 1.0
  // would not.
  if (!(value >= 0.0 && value <= 1.0)) throw std::invalid_argument("jitter must lie in [0, 1].");
  return value;
}

}  // namespace

HybridMonteCarlo::HybridMonteCarlo(double g_2, double g_4, double step_size, int steps_per_trajectory,
                                   int num_trajectories, std::uint32_t seed, double jitter)
    : g_2(g_2), g_4(g_4), step_size(checked_step_size(step_size)),
      steps_per_trajectory(checked_steps(steps_per_trajectory)),
      num_trajectories(checked_trajectories(num_trajectories)), jitter(checked_jitter(jitter)), rng(seed) {}

// The check throws before the assignment, so a rejected value leaves the old setting in place.
void HybridMonteCarlo::set_step_size(double value) { step_size = checked_step_size(value); }
void HybridMonteCarlo::set_steps_per_trajectory(int value) { steps_per_trajectory = checked_steps(value); }
void HybridMonteCarlo::set_num_trajectories(int value) { num_trajectories = checked_trajectories(value); }
void HybridMonteCarlo::set_jitter(double value) { jitter = checked_jitter(value); }
void HybridMonteCarlo::set_couplings(double new_g_2, double new_g_4) {
  g_2 = new_g_2;
  g_4 = new_g_4;
}

double HybridMonteCarlo::update_dirac(IDiracOperator& dirac) {
  // Returns before anything touches the operator, the generator or the counters.
  if (num_trajectories == 0) return std::numeric_limits<double>::quiet_NaN();
  // Built anew in each call, so couplings changed by set_couplings take effect here.
  ActionGradient potential(dirac, g_2, g_4);
  return hybrid_monte_carlo(potential, rng, {step_size, jitter, steps_per_trajectory, num_trajectories}, dirac, totals);
}

}  // namespace mvl
