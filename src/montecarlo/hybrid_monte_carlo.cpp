#include "montecarlo/hybrid_monte_carlo.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "action/action_gradient.hpp"
#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/hamiltonian_dynamics.hpp"
#include "montecarlo/metropolis.hpp"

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
  if (!(value >= 0.0 && value <= 1.0)) throw std::invalid_argument("jitter must lie in [0, 1].");
  return value;
}

}  // namespace

HybridMonteCarlo::HybridMonteCarlo(double g_2, double g_4, double step_size, int steps_per_trajectory,
                                   int num_trajectories, std::uint32_t seed, double jitter)
    : g_2(g_2), g_4(g_4), step_size(checked_step_size(step_size)),
      steps_per_trajectory(checked_steps(steps_per_trajectory)),
      num_trajectories(checked_trajectories(num_trajectories)), jitter(checked_jitter(jitter)), rng(seed) {}

void HybridMonteCarlo::set_step_size(double value) { step_size = checked_step_size(value); }
void HybridMonteCarlo::set_steps_per_trajectory(int value) { steps_per_trajectory = checked_steps(value); }
void HybridMonteCarlo::set_num_trajectories(int value) { num_trajectories = checked_trajectories(value); }
void HybridMonteCarlo::set_jitter(double value) { jitter = checked_jitter(value); }
void HybridMonteCarlo::set_couplings(double new_g_2, double new_g_4) {
  g_2 = new_g_2;
  g_4 = new_g_4;
}

double HybridMonteCarlo::update_dirac(IDiracOperator& dirac) {
  if (num_trajectories == 0) return std::numeric_limits<double>::quiet_NaN();
  std::vector<arma::cx_mat>& matrices = *dirac.get_matrices();
  const int n = dirac.get_num_matrices();
  const int num_h = dirac.get_num_h();
  const int dim = dirac.get_matrix_dimension();

  ActionGradient gradient_of(dirac, g_2, g_4);
  std::vector<arma::cx_mat> gradient, momenta, saved_matrices, saved_gradient;
  double action = gradient_of.action(gradient_of.evaluate(matrices, gradient));
  std::int64_t accepted = 0;
  for (int trajectory = 0; trajectory < num_trajectories; ++trajectory) {
    const double step = step_size * (1.0 + jitter * (2.0 * rng.uniform() - 1.0));
    draw_momenta(rng, n, num_h, dim, momenta);
    const double kinetic_start = kinetic_energy(momenta);
    saved_matrices = matrices;
    saved_gradient = gradient;
    const ActionTraces end = leapfrog(gradient_of, step, steps_per_trajectory, matrices, momenta, gradient);
    const double action_end = gradient_of.action(end);
    const double delta_h = (action_end - action) + (kinetic_energy(momenta) - kinetic_start);

    ++totals.trajectories;
    totals.last_delta_h = delta_h;
    totals.last_step_size = step;
    if (!std::isnan(delta_h)) totals.sum_exp_minus_delta_h += std::exp(-delta_h);
    if (metropolis_accepts(delta_h, rng)) {
      action = action_end;
      ++accepted;
    } else {
      // Element by element, so the operator keeps its own storage.
      for (int k = 0; k < n; ++k) matrices[k] = saved_matrices[k];
      gradient.swap(saved_gradient);
    }
  }
  totals.accepted += accepted;
  return static_cast<double>(accepted) / static_cast<double>(num_trajectories);
}

}  // namespace mvl
