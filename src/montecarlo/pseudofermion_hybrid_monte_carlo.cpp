#include "montecarlo/pseudofermion_hybrid_monte_carlo.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "action/action_gradient.hpp"
#include "action/pseudofermion_potential.hpp"
#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/fermion_determinant.hpp"
#include "montecarlo/fermion_reflections.hpp"
#include "spectral/matrix_free_dirac.hpp"

namespace mvl {

namespace {

int checked_even_flavours(int value) {
  if (value < 0 || value % 2 != 0) {
    throw std::invalid_argument("pseudofermions need an even, non-negative number of flavours");
  }
  return value;
}

double checked_tolerance(double value) {
  if (!(value > 0.0 && value < 1.0)) throw std::invalid_argument("the CG tolerances must lie in (0, 1)");
  return value;
}

// m columns of d N^2 standard complex Gaussians, row by row, real part first.
arma::cx_mat draw_heat_bath(GslRng& rng, arma::uword rows, arma::uword fields) {
  arma::cx_mat eta(rows, fields);
  const double deviation = std::sqrt(0.5);
  for (arma::uword f = 0; f < fields; ++f) {
    for (arma::uword r = 0; r < rows; ++r) {
      const double re = rng.gaussian(deviation);
      const double im = rng.gaussian(deviation);
      eta(r, f) = arma::cx_double(re, im);
    }
  }
  return eta;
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
  const int trajectories = get_num_trajectories();
  if (flavours_ == 0 || trajectories == 0) return HybridMonteCarlo::update_dirac(dirac);
  const auto [p, q] = dirac.get_type();
  if (has_fermion_sectors(p, q)) {
    throw std::invalid_argument("pseudofermions sample types without sectors of negative eigenvalues of D only");
  }
  ActionGradient base(dirac, get_g2(), get_g4());
  PseudofermionPotential potential(base, dirac, force_tolerance_);
  const MatrixFreeDirac matrix_free(dirac);
  GslRng& rng = generator();
  TrajectoryCounters& totals = mutable_counters();
  std::vector<arma::cx_mat>& matrices = *dirac.get_matrices();
  const int n = dirac.get_num_matrices();
  std::vector<arma::cx_mat> gradient, momenta, saved;
  std::int64_t accepted = 0;
  for (int trajectory = 0; trajectory < trajectories; ++trajectory) {
    const double step = get_step_size() * (1.0 + get_jitter() * (2.0 * rng.uniform() - 1.0));
    const arma::cx_mat eta = draw_heat_bath(rng, matrix_free.dimension(), static_cast<arma::uword>(flavours_ / 2));
    potential.set_fields(matrix_free.apply(eta));
    draw_momenta(rng, n, dirac.get_num_h(), dirac.get_matrix_dimension(), momenta);
    saved = matrices;
    const ActionTraces start = potential.evaluate(matrices, gradient);
    // The bosonic action alone (other_terms holds the fields' action from the force's solve).
    const double h_start = base.action({start.trace_d2, start.trace_d4, 0.0}) + std::real(arma::cdot(eta, eta)) +
                           kinetic_energy(momenta);
    const ActionTraces end =
        integrate(Integrator::leapfrog, potential, step, get_steps_per_trajectory(), matrices, momenta, gradient);
    const double h_end = base.action({end.trace_d2, end.trace_d4, 0.0}) + potential.field_action(action_tolerance_) +
                         kinetic_energy(momenta);
    const double delta_h = h_end - h_start;
    ++totals.trajectories;
    totals.last_delta_h = delta_h;
    totals.last_step_size = step;
    if (!std::isnan(delta_h)) totals.sum_exp_minus_delta_h += std::exp(-delta_h);
    const bool accept = delta_h < 0.0 || (!std::isnan(delta_h) && std::exp(-delta_h) > rng.uniform());
    if (accept) {
      ++accepted;
    } else {
      // Element by element, so the operator keeps its own storage.
      for (int k = 0; k < n; ++k) matrices[k] = saved[k];
    }
  }
  totals.accepted += accepted;
  force_solves_ += potential.force_solves();
  force_iterations_ += potential.force_iterations();
  action_solves_ += potential.action_solves();
  action_iterations_ += potential.action_iterations();
  return static_cast<double>(accepted) / trajectories;
}

}  // namespace mvl
