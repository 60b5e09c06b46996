#pragma once

#include <armadillo>
#include <cstdint>
#include <limits>
#include <vector>

#include "action/potential.hpp"

namespace mvl {

class GslRng;
class IDiracOperator;
class IRng;

// What a sampler's trajectories have done since it was built (or since its
// counters were reset).
struct TrajectoryCounters {
  std::int64_t trajectories = 0;
  std::int64_t accepted = 0;
  // H(end) - H(start) and the step size of the last trajectory.
  double last_delta_h = std::numeric_limits<double>::quiet_NaN();
  double last_step_size = std::numeric_limits<double>::quiet_NaN();
  // Sum of exp(-dH) over the trajectories: its mean is 1 in equilibrium, a
  // check of the integrator and of the acceptance test. A NaN dH adds 0, the
  // value for H(end) = +infinity.
  double sum_exp_minus_delta_h = 0.0;
};

// The integrator of the trajectories: a symmetric composition of kicks
// P <- P - a G(M) and drifts M <- M + b P, so that each is reversible and
// volume-preserving for any force that depends on the positions alone.
//   leapfrog: one gradient evaluation per step, dH = O(step^2) per trajectory;
//   omelyan:  Omelyan's second-order minimum-norm scheme, two evaluations per
//             step, dH = O(step^2) with a constant about ten times smaller.
enum class Integrator { leapfrog, omelyan };

// How the trajectories of one call run: the mean step size, the relative
// jitter of the step, integrator steps per trajectory (with random_lengths,
// their mean: each trajectory draws its count uniformly in 1 .. 2 steps - 1)
// and trajectories per call.
struct TrajectorySettings {
  double step_size;
  double jitter;
  int steps;
  int trajectories;
  Integrator integrator = Integrator::leapfrog;
  bool random_lengths = false;
};

// Omelyan, Mryglod and Folk's lambda of the second-order minimum-norm
// integrator (Comput. Phys. Commun. 151 (2003) 272): the value that minimises
// the norm of the third-order error terms.
inline constexpr double kOmelyanLambda = 0.1931833275037836;

// Hamiltonian dynamics on the matrices M_k with Hermitian momenta P_k and
//   H = S(M) + T(P),   S an IPotential,   T = 1/2 sum_k tr(P_k^2),
// so that dM_k/dt = P_k and dP_k/dt = -G_k, with G_k the gradient of
// ActionGradient (both taken for the inner product Re tr(A B)). In the
// orthonormal coordinates of that inner product every real degree of freedom
// of P_k carries unit mass: exp(-T) makes P_ii ~ N(0, 1) and Re P_ij, Im P_ij
// ~ N(0, 1/2) for i < j.

// Sets momenta to num_matrices matrices of side N = dim drawn from exp(-T):
// for k = 0 .. n - 1, P_k from fill_gaussian_hermitian (gaussian_hermitian.hpp),
// whose density is exp(-tr(P_k^2)/2). For the L-type matrices (k >= num_h)
// the trace is then projected out, P_k -> P_k - (tr P_k / N) 1, which leaves a draw from exp(-T) restricted to
// the traceless matrices: the direction M_k + c 1 does not change D and is
// never moved.
void draw_momenta(IRng& rng, int num_matrices, int num_h, int dim, std::vector<arma::cx_mat>& momenta);

// T = 1/2 sum_k tr(P_k^2) = 1/2 sum_k sum_ij |P_k(i, j)|^2 for Hermitian P_k.
double kinetic_energy(const std::vector<arma::cx_mat>& momenta);

// `steps` >= 1 leapfrog steps of size `step`, each
//   P <- P - (step/2) G(M),  M <- M + step P,  P <- P - (step/2) G(M),
// in place. On entry `gradient` holds G at `matrices`; on exit it holds G at
// the final matrices, whose Tr D^2 and Tr D^4 are returned. The map is
// reversible (negating P at the end and integrating again returns to the start
// up to rounding) and keeps every M_k and P_k exactly Hermitian.
ActionTraces leapfrog(IPotential& gradient_of, double step, int steps, std::vector<arma::cx_mat>& matrices,
                      std::vector<arma::cx_mat>& momenta, std::vector<arma::cx_mat>& gradient);

// `steps` >= 1 steps of Omelyan's second-order minimum-norm integrator, each
//   P <- P - lambda step G(M),  M <- M + (step/2) P,  P <- P - (1 - 2 lambda) step G(M),
//   M <- M + (step/2) P,        P <- P - lambda step G(M),
// with lambda = kOmelyanLambda: two gradient evaluations per step. Entry and
// exit as for leapfrog, and like it reversible and exactly Hermitian.
ActionTraces omelyan(IPotential& gradient_of, double step, int steps, std::vector<arma::cx_mat>& matrices,
                     std::vector<arma::cx_mat>& momenta, std::vector<arma::cx_mat>& gradient);

// `steps` steps of the chosen integrator.
ActionTraces integrate(Integrator integrator, IPotential& gradient_of, double step, int steps,
                       std::vector<arma::cx_mat>& matrices, std::vector<arma::cx_mat>& momenta,
                       std::vector<arma::cx_mat>& gradient);

// The potential and its gradient at the matrices of the last trajectory's
// end, for a sampler that keeps them from one call to the next: valid while
// `matrices` equals the operator's matrices bit for bit and the potential is
// unchanged (the sampler clears it when it changes the potential).
struct GradientCache {
  std::vector<arma::cx_mat> matrices, gradient;
  ActionTraces traces{0.0, 0.0};
  bool valid = false;
};

// settings.trajectories Hybrid Monte Carlo trajectories on the matrices of
// `dirac` under `potential`; returns the fraction accepted (NaN for none) and
// adds to `totals`. Each trajectory draws from `rng`, in this order:
//   1. u from uniform(): the step is step_size (1 + jitter (2u - 1)) (u is
//      drawn also when jitter = 0);
//   2. only with random_lengths, u from uniform(): the trajectory makes
//      1 + floor(u (2 steps - 1)) integrator steps (else `steps`);
//   3. the momenta, by draw_momenta;
//   4. after the integrator steps, the Metropolis test on
//      dH = H(end) - H(start): accept when dH < 0 without a variate,
//      otherwise draw u and accept when exp(-dH) > u, so NaN is rejected.
// A rejected trajectory restores every M_k bit for bit. S at the end points
// comes from the evaluation that gives the gradient there, so a trajectory
// costs one evaluation per leapfrog step, two per Omelyan step, plus one per
// call; with a `cache` (may be null) whose matrices are those of `dirac`, the
// evaluation of the call is taken from it instead, and the cache is left
// holding the state at the end of the call. The chain is the same, bit for
// bit, with and without a cache.
//
// Both integrators are reversible and preserve volume for any force field
// that depends on the positions alone, so the chain samples exp(-S) exactly
// also where the gradient of S jumps (a piecewise linear weight of Tr D^2):
// the jumps cost acceptance, not correctness. A trajectory length drawn
// independently of the state keeps detailed balance for each length, hence
// for the mixture.
double hybrid_monte_carlo(IPotential& potential, GslRng& rng, const TrajectorySettings& settings,
                          IDiracOperator& dirac, TrajectoryCounters& totals, GradientCache* cache = nullptr);

}  // namespace mvl
