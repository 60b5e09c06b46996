/*
 * Runs hybrid Monte Carlo trajectories under the bosonic action plus the fermion determinant, and
 * follows each one, for types with fermion sectors, by moves that can change sector. Trajectories
 * run singly so that these moves fit between them, all drawing from the same generator. Without
 * flavours the bosonic sampler does the whole update.
 */
#include "montecarlo/fermion_hybrid_monte_carlo.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "action/action_gradient.hpp"
#include "action/fermion_potential.hpp"
#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/fermion_determinant.hpp"
#include "montecarlo/fermion_metropolis.hpp"
#include "montecarlo/fermion_reflections.hpp"

namespace mvl {

namespace {

// Zero is allowed and switches the crossing sweeps off.
int checked_interval(int value) {
  if (value < 0) throw std::invalid_argument("crossing_interval must not be negative");
  return value;
}

double checked_scale(double value) {
  if (!(std::isfinite(value) && value > 0.0)) throw std::invalid_argument("crossing_scale must be finite and positive");
  return value;
}

}  // namespace

FermionHybridMonteCarlo::FermionHybridMonteCarlo(double g_2, double g_4, double step_size, int steps_per_trajectory,
                                                 int num_trajectories, std::uint32_t seed, double jitter,
                                                 int flavours, int crossing_interval, double crossing_scale)
    : HybridMonteCarlo(g_2, g_4, step_size, steps_per_trajectory, num_trajectories, seed, jitter),
      flavours_(checked_flavours(flavours)), crossing_interval_(checked_interval(crossing_interval)),
      crossing_scale_(checked_scale(crossing_scale)) {}

double FermionHybridMonteCarlo::update_dirac(IDiracOperator& dirac) {
  const int trajectories = get_num_trajectories();
  // Returning here for zero trajectories also keeps the final division defined.
  if (flavours_ == 0 || trajectories == 0) return HybridMonteCarlo::update_dirac(dirac);
  ActionGradient base(dirac, get_g2(), get_g4());
  FermionPotential potential(base, dirac, flavours_);
  const auto [p, q] = dirac.get_type();
  const bool sectors = has_fermion_sectors(p, q);
  const bool reflections = p == 1 && q == 0;
  GslRng& rng = generator();
  GradientCache cache;
  const TrajectorySettings settings{get_step_size(), get_jitter(), get_steps_per_trajectory(), 1};
  double accepted = 0.0;
  for (int trajectory = 0; trajectory < trajectories; ++trajectory) {
    accepted += hybrid_monte_carlo(potential, rng, settings, dirac, mutable_counters(), &cache);
    if (!sectors) continue;
    // Type (1, 0) has its own crossing moves, made after every trajectory, so the interval and the
    // sign flip below do not apply to it.
    if (reflections) {
      crossings_accepted_ += fermion_reflections(dirac, get_g2(), get_g4(), flavours_, rng);
      crossings_accepted_ += fermion_eigenvalue_draws(dirac, get_g2(), get_g4(), flavours_, rng);
      continue;
    }
    // Sweeps with probability 1 / interval: an interval of 4 needs a variate below 0.25. An
    // interval of 0 draws no variate here.
    if (crossing_interval_ > 0 && rng.uniform() * crossing_interval_ < 1.0) {
      crossings_accepted_ += fermion_sweeps(dirac, {get_g2(), get_g4(), crossing_scale_, 1}, flavours_, rng);
    }
    // Negating every matrix turns D into -D, which leaves Tr D^2, Tr D^4 and |det' D| unchanged,
    // so the flip needs no acceptance test.
    if (rng.uniform() < 0.5) {
      for (arma::cx_mat& matrix : *dirac.get_matrices()) matrix = -matrix;
    }
  }
  // Crossing moves are counted in crossings_accepted_ only and do not enter this rate.
  return accepted / trajectories;
}

}  // namespace mvl
