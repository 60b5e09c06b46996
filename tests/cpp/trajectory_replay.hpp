#pragma once

// Hybrid Monte Carlo trajectories replayed from a second generator in the
// order that hybrid_monte_carlo documents, for comparison with a sampler's
// call that started from the same matrices and seed.

#include <armadillo>
#include <cmath>
#include <vector>

#include "action/potential.hpp"
#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/hamiltonian_dynamics.hpp"
#include "random/gsl_rng.hpp"

namespace mvl::test {

struct ReplayedTrajectories {
  int accepted = 0;
  // Trajectories with dH < 0: accepted without an acceptance variate.
  int downhill = 0;
  // Integrator steps of each trajectory.
  std::vector<int> lengths;
};

// settings.trajectories trajectories on the matrices of `dirac` under
// `potential`, each drawing from `rng`: the step variate (step_size (1 +
// jitter (2u - 1))); with random_lengths the length variate (1 + floor(u (2
// steps - 1)) steps, else `steps`); the momenta; then the steps of
// mvl::leapfrog or mvl::omelyan, called by name, so that the replay also pins
// the integrator the sampler runs; and the test, accepting when dH < 0 and
// otherwise when exp(-dH) exceeds a variate. A rejection restores the
// matrices.
inline ReplayedTrajectories replay_trajectories(GslRng& rng, IPotential& potential, IDiracOperator& dirac,
                                                const TrajectorySettings& settings) {
  std::vector<arma::cx_mat>& matrices = *dirac.get_matrices();
  std::vector<arma::cx_mat> momenta, gradient;
  ReplayedTrajectories replay;
  for (int t = 0; t < settings.trajectories; ++t) {
    const double step = settings.step_size * (1.0 + settings.jitter * (2.0 * rng.uniform() - 1.0));
    const int length =
        settings.random_lengths ? 1 + static_cast<int>(rng.uniform() * (2 * settings.steps - 1)) : settings.steps;
    replay.lengths.push_back(length);
    draw_momenta(rng, dirac.get_num_matrices(), dirac.get_num_h(), dirac.get_matrix_dimension(), momenta);
    const std::vector<arma::cx_mat> before = matrices;
    const double h_start = potential.action(potential.evaluate(matrices, gradient)) + kinetic_energy(momenta);
    const ActionTraces end = settings.integrator == Integrator::omelyan
                                 ? omelyan(potential, step, length, matrices, momenta, gradient)
                                 : leapfrog(potential, step, length, matrices, momenta, gradient);
    const double h_end = potential.action(end) + kinetic_energy(momenta);
    const double delta_h = h_end - h_start;
    replay.downhill += delta_h < 0.0;
    if (delta_h < 0.0 || std::exp(-delta_h) > rng.uniform()) {
      ++replay.accepted;
    } else {
      matrices = before;
    }
  }
  return replay;
}

}  // namespace mvl::test
