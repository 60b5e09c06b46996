#pragma once

#include <cstdint>

#include "montecarlo/algorithm.hpp"
#include "montecarlo/hamiltonian_dynamics.hpp"
#include "random/gsl_rng.hpp"

namespace mvl {

// Hybrid Monte Carlo sampling of exp(-S), S = g_2 Tr D^2 + g_4 Tr D^4, moving
// every M_k at once.
//
// Each trajectory is one of hybrid_monte_carlo (hamiltonian_dynamics.hpp),
// all variates from one GslRng seeded with `seed`: the step size uniform in
// step_size [1 - jitter, 1 + jitter], the momenta (one unit Gaussian per real
// degree of freedom, kinetic energy 1/2 sum_k tr P_k^2), steps_per_trajectory
// leapfrog steps with the exact gradient (action_gradient.hpp) and the
// Metropolis test on dH = H(end) - H(start). A rejected trajectory restores
// every M_k bit for bit. S at the end points comes from the same evaluation
// as the gradient there (Euler's identity), so a trajectory costs
// steps_per_trajectory gradient evaluations.
//
// L-type matrices: M_k + c 1 leaves D and S unchanged. The momenta of L-type
// matrices are drawn traceless and their gradient is traceless, so tr M_k
// moves only by rounding (steps of about 1e-16 of the entries, some 1e-12
// after 10^8 leapfrog steps), never by the unbounded random walk of a
// direction the weight does not hold. The chain samples the other
// n N^2 - n_L degrees of freedom.
//
// Guarantees: every M_k stays exactly Hermitian; equal seeds and equal call
// sequences (settings included) give identical operators, results and
// counters; a call of k trajectories continues the random stream of the last
// call, so that two calls of k give the same chain as one of 2k. No reference
// to the operator is kept after update_dirac returns.
class HybridMonteCarlo : public IAlgorithm {
 public:
  // Throws std::invalid_argument unless step_size is finite and positive,
  // steps_per_trajectory >= 1, num_trajectories >= 0 and 0 <= jitter <= 1
  // (the same checks guard the setters).
  HybridMonteCarlo(double g_2, double g_4, double step_size, int steps_per_trajectory, int num_trajectories,
                   std::uint32_t seed, double jitter = 0.0);

  // Runs num_trajectories trajectories on `dirac` in place and returns the
  // fraction accepted (NaN for num_trajectories = 0).
  double update_dirac(IDiracOperator& dirac) override;

  double get_g2() const { return g_2; }
  double get_g4() const { return g_4; }
  double get_step_size() const { return step_size; }
  int get_steps_per_trajectory() const { return steps_per_trajectory; }
  int get_num_trajectories() const { return num_trajectories; }
  double get_jitter() const { return jitter; }

  void set_step_size(double value);
  void set_steps_per_trajectory(int value);
  void set_num_trajectories(int value);
  void set_jitter(double value);
  // The couplings of the weight sampled from the next call on (a replica moved
  // to another rung of a tempering ladder).
  void set_couplings(double g_2, double g_4);

  // The generator every variate comes from, for saving and restoring its state.
  GslRng& generator() { return rng; }

  const TrajectoryCounters& counters() const { return totals; }
  void reset_counters() { totals = TrajectoryCounters{}; }

 protected:
  // The counters a subclass's trajectories add to.
  TrajectoryCounters& mutable_counters() { return totals; }

 private:
  double g_2;
  double g_4;
  double step_size;
  int steps_per_trajectory;
  int num_trajectories;
  double jitter;
  GslRng rng;
  TrajectoryCounters totals;
};

}  // namespace mvl
