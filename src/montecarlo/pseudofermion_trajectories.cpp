/*
 * Moves the operator's matrices by Hybrid Monte Carlo trajectories in which Gaussian fields,
 * redrawn for each trajectory, stand for the fermion determinant. The order within a trajectory
 * matters: the fields are set from the starting matrices, the potential is then evaluated to give
 * the integrator its first gradient, and the energy at the end is taken before a rejection
 * restores the saved copy.
 */
#include "montecarlo/pseudofermion_trajectories.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "action/pseudofermion_potential.hpp"
#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/fermion_reflections.hpp"
#include "random/gsl_rng.hpp"
#include "spectral/matrix_free_dirac.hpp"

namespace mvl {

namespace {

// m columns of d N^2 standard complex Gaussians, row by row, real part first.
arma::cx_mat draw_heat_bath(GslRng& rng, arma::uword rows, arma::uword fields) {
  arma::cx_mat eta(rows, fields);
  const double deviation = std::sqrt(0.5);
  for (arma::uword f = 0; f < fields; ++f) {
    for (arma::uword r = 0; r < rows; ++r) {
      // Two statements fix the order of the draws; as arguments of one call they could be
      // evaluated in either order, and equal seeds might give different chains.
      const double re = rng.gaussian(deviation);
      const double im = rng.gaussian(deviation);
      eta(r, f) = arma::cx_double(re, im);
    }
  }
  return eta;
}

}  // namespace

double pseudofermion_trajectories(IPotential& base, IDiracOperator& dirac, GslRng& rng,
                                  const TrajectorySettings& settings, int flavours, double force_tolerance,
                                  double action_tolerance, TrajectoryCounters& totals, PseudofermionSolves& solves) {
  if (flavours <= 0 || flavours % 2 != 0) {
    throw std::invalid_argument("pseudofermion trajectories need an even, positive number of flavours");
  }
  if (!(action_tolerance > 0.0 && action_tolerance < 1.0)) {
    throw std::invalid_argument("the CG tolerances must lie in (0, 1)");
  }
  const auto [p, q] = dirac.get_type();
  if (has_fermion_sectors(p, q)) {
    throw std::invalid_argument("pseudofermions sample types without sectors of negative eigenvalues of D only");
  }
  // Built before the return for zero trajectories, so an operator with a structural kernel is
  // refused even then.
  PseudofermionPotential potential(base, dirac, force_tolerance);
  if (settings.trajectories == 0) return std::numeric_limits<double>::quiet_NaN();
  const MatrixFreeDirac matrix_free(dirac);
  // A reference into the operator, so the integrator moves the operator itself and the end state
  // of an accepted trajectory needs no copying back.
  std::vector<arma::cx_mat>& matrices = *dirac.get_matrices();
  const int n = dirac.get_num_matrices();
  const auto fields = static_cast<arma::uword>(flavours / 2);
  std::vector<arma::cx_mat> gradient, momenta, saved;
  std::int64_t accepted = 0;
  for (int trajectory = 0; trajectory < settings.trajectories; ++trajectory) {
    // The variate is drawn even when jitter is 0. With step_size 0.1, jitter 0.2 and a variate of
    // 0.75 the step is 0.1 (1 + 0.2 * 0.5) = 0.11.
    const double step = settings.step_size * (1.0 + settings.jitter * (2.0 * rng.uniform() - 1.0));
    // For steps = 5 the product lies in [0, 9), so the count runs from 1 to 9 with mean 5.
    const int steps =
        settings.random_lengths ? 1 + static_cast<int>(rng.uniform() * (2 * settings.steps - 1)) : settings.steps;
    const arma::cx_mat eta = draw_heat_bath(rng, matrix_free.dimension(), fields);
    potential.set_fields(matrix_free.apply(eta));
    draw_momenta(rng, n, dirac.get_num_h(), dirac.get_matrix_dimension(), momenta);
    saved = matrices;
    const ActionTraces start = potential.evaluate(matrices, gradient);
    // The base's action alone (other_terms holds the fields' action from the force's solve).
    const double h_start = base.action({start.trace_d2, start.trace_d4, 0.0}) + std::real(arma::cdot(eta, eta)) +
                           kinetic_energy(momenta);
    const ActionTraces end = integrate(settings.integrator, potential, step, steps, matrices, momenta, gradient);
    // The tighter solve must run while the operator still holds the end matrices, hence before any
    // restoring.
    const double h_end = base.action({end.trace_d2, end.trace_d4, 0.0}) + potential.field_action(action_tolerance) +
                         kinetic_energy(momenta);
    const double delta_h = h_end - h_start;
    ++totals.trajectories;
    totals.last_delta_h = delta_h;
    totals.last_step_size = step;
    // A single NaN would spoil the running sum for good, so such a trajectory is counted but adds
    // nothing here.
    if (!std::isnan(delta_h)) totals.sum_exp_minus_delta_h += std::exp(-delta_h);
    // For a delta_h of 0.5 the bound is about 0.61, so a variate of 0.3 accepts and 0.7 rejects.
    // For +infinity the bound is 0, which no variate lies below.
    const bool accept = delta_h < 0.0 || (!std::isnan(delta_h) && std::exp(-delta_h) > rng.uniform());
    if (accept) {
      ++accepted;
    } else {
      // Element by element, so the operator keeps its own storage.
      for (int k = 0; k < n; ++k) matrices[k] = saved[k];
    }
  }
  totals.accepted += accepted;
  // `potential` lives for this call only, so its counts cover just these trajectories and can be
  // added whole.
  solves.force_solves += potential.force_solves();
  solves.force_iterations += potential.force_iterations();
  solves.action_solves += potential.action_solves();
  solves.action_iterations += potential.action_iterations();
  return static_cast<double>(accepted) / settings.trajectories;
}

}  // namespace mvl
