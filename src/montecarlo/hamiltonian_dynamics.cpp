/*
 * Moves Hermitian matrices and their momenta along Hamiltonian trajectories and accepts or rejects
 * each end point by a Metropolis test. The integrators work in place and hand the gradient on:
 * each step expects it to match the current matrices and leaves it matching the new ones, so the
 * next step or trajectory starts without a fresh evaluation. The sampling loop therefore saves and
 * restores matrices and gradient together, and can carry both to the next call through a cache.
 */
#include "montecarlo/hamiltonian_dynamics.hpp"

#include <cmath>
#include <complex>
#include <cstring>

#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/metropolis.hpp"
#include "random/gaussian_hermitian.hpp"
#include "random/gsl_rng.hpp"

namespace mvl {

namespace {

// y += a x for complex matrices of one size and a real a: one real axpy over
// their interleaved real and imaginary parts, which keeps Hermitian pairs
// exactly conjugate.
void add_real_multiple(arma::cx_mat& y, double a, const arma::cx_mat& x) {
  // A std::complex<double> is laid out as two doubles, real part first, so n_elem entries are 2
  // n_elem reals.
  double* ys = reinterpret_cast<double*>(y.memptr());
  const double* xs = reinterpret_cast<const double*>(x.memptr());
  for (arma::uword i = 0; i < 2 * y.n_elem; ++i) ys[i] += a * xs[i];
}

// A kick P_k <- P_k - c G_k of every momentum by the force -G at the current
// matrices. (-c) x is c x negated exactly, so this is P_k - c G_k to the bit.
void kick(std::vector<arma::cx_mat>& momenta, double c, const std::vector<arma::cx_mat>& gradient) {
  for (std::size_t k = 0; k < momenta.size(); ++k) add_real_multiple(momenta[k], -c, gradient[k]);
}

// A drift M_k <- M_k + c P_k of every matrix.
void drift(std::vector<arma::cx_mat>& matrices, double c, const std::vector<arma::cx_mat>& momenta) {
  for (std::size_t k = 0; k < matrices.size(); ++k) add_real_multiple(matrices[k], c, momenta[k]);
}

}  // namespace

void draw_momenta(IRng& rng, int num_matrices, int num_h, int dim, std::vector<arma::cx_mat>& momenta) {
  momenta.resize(static_cast<std::size_t>(num_matrices));
  for (int k = 0; k < num_matrices; ++k) {
    arma::cx_mat& p = momenta[k];
    p.set_size(dim, dim);
    fill_gaussian_hermitian(rng, p);
    // For dim = 2 and a diagonal (3, 1) the trace is 4, so 2 is taken from each entry, leaving (1,
    // -1).
    if (k >= num_h) p.diag() -= std::real(arma::trace(p)) / dim;
  }
}

double kinetic_energy(const std::vector<arma::cx_mat>& momenta) {
  double sum = 0.0;
  // cdot conjugates its first argument, so each term is the sum of |P_ij|^2 over all entries.
  for (const arma::cx_mat& p : momenta) sum += std::real(arma::cdot(p, p));
  return 0.5 * sum;
}

ActionTraces leapfrog(IPotential& gradient_of, double step, int steps, std::vector<arma::cx_mat>& matrices,
                      std::vector<arma::cx_mat>& momenta, std::vector<arma::cx_mat>& gradient) {
  const double half = 0.5 * step;
  ActionTraces traces{0.0, 0.0};
  for (int s = 0; s < steps; ++s) {
    // The gradient still belongs to these matrices, from the caller or from the previous pass, so
    // a step needs one evaluation, not two.
    kick(momenta, half, gradient);
    drift(matrices, step, momenta);
    traces = gradient_of.evaluate(matrices, gradient);
    kick(momenta, half, gradient);
  }
  return traces;
}

ActionTraces omelyan(IPotential& gradient_of, double step, int steps, std::vector<arma::cx_mat>& matrices,
                     std::vector<arma::cx_mat>& momenta, std::vector<arma::cx_mat>& gradient) {
  // The three kicks add up to one step, 2 x 0.1932 + 0.6136 = 1, as do the two half drifts.
  const double outer = kOmelyanLambda * step, inner = (1.0 - 2.0 * kOmelyanLambda) * step, half = 0.5 * step;
  ActionTraces traces{0.0, 0.0};
  for (int s = 0; s < steps; ++s) {
    kick(momenta, outer, gradient);
    drift(matrices, half, momenta);
    // Only the gradient matters at the midpoint; the traces returned are those of the step's end.
    gradient_of.evaluate(matrices, gradient);
    kick(momenta, inner, gradient);
    drift(matrices, half, momenta);
    traces = gradient_of.evaluate(matrices, gradient);
    kick(momenta, outer, gradient);
  }
  return traces;
}

ActionTraces integrate(Integrator integrator, IPotential& gradient_of, double step, int steps,
                       std::vector<arma::cx_mat>& matrices, std::vector<arma::cx_mat>& momenta,
                       std::vector<arma::cx_mat>& gradient) {
  if (integrator == Integrator::omelyan) return omelyan(gradient_of, step, steps, matrices, momenta, gradient);
  return leapfrog(gradient_of, step, steps, matrices, momenta, gradient);
}

namespace {

// Bitwise, so 0.0 and -0.0 differ, which costs an evaluation but not correctness. Shapes are
// compared first to keep memcmp inside both buffers.
bool same_bits(const std::vector<arma::cx_mat>& a, const std::vector<arma::cx_mat>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (a[k].n_rows != b[k].n_rows || a[k].n_cols != b[k].n_cols) return false;
    if (std::memcmp(a[k].memptr(), b[k].memptr(), a[k].n_elem * sizeof(arma::cx_double)) != 0) return false;
  }
  return true;
}

}  // namespace

double hybrid_monte_carlo(IPotential& potential, GslRng& rng, const TrajectorySettings& settings,
                          IDiracOperator& dirac, TrajectoryCounters& totals, GradientCache* cache) {
  if (settings.trajectories == 0) return std::numeric_limits<double>::quiet_NaN();
  std::vector<arma::cx_mat>& matrices = *dirac.get_matrices();
  const int n = dirac.get_num_matrices();
  const int num_h = dirac.get_num_h();
  const int dim = dirac.get_matrix_dimension();

  std::vector<arma::cx_mat> gradient, momenta, saved_matrices, saved_gradient;
  ActionTraces at_start{0.0, 0.0};
  if (cache != nullptr && cache->valid && same_bits(cache->matrices, matrices)) {
    gradient.swap(cache->gradient);
    at_start = cache->traces;
  } else {
    at_start = potential.evaluate(matrices, gradient);
  }
  // The cached gradient may just have been swapped out, so the cache stays invalid until it is
  // refilled at the end; an exception in between cannot leave a stale entry marked valid.
  if (cache != nullptr) cache->valid = false;
  double action = potential.action(at_start);
  ActionTraces traces = at_start;
  std::int64_t accepted = 0;
  for (int trajectory = 0; trajectory < settings.trajectories; ++trajectory) {
    const double step = settings.step_size * (1.0 + settings.jitter * (2.0 * rng.uniform() - 1.0));
    // With steps = 10 and u = 0.5 this is 1 + floor(9.5) = 10; u in [0, 1) gives 1 to 19.
    const int steps =
        settings.random_lengths ? 1 + static_cast<int>(rng.uniform() * (2 * settings.steps - 1)) : settings.steps;
    draw_momenta(rng, n, num_h, dim, momenta);
    const double kinetic_start = kinetic_energy(momenta);
    saved_matrices = matrices;
    saved_gradient = gradient;
    const ActionTraces end = integrate(settings.integrator, potential, step, steps, matrices, momenta, gradient);
    const double action_end = potential.action(end);
    const double delta_h = (action_end - action) + (kinetic_energy(momenta) - kinetic_start);

    ++totals.trajectories;
    totals.last_delta_h = delta_h;
    totals.last_step_size = step;
    // One NaN added here would turn the running sum into NaN for good.
    if (!std::isnan(delta_h)) totals.sum_exp_minus_delta_h += std::exp(-delta_h);
    if (metropolis_accepts(delta_h, rng)) {
      action = action_end;
      traces = end;
      ++accepted;
    } else {
      // Element by element, so the operator keeps its own storage.
      for (int k = 0; k < n; ++k) matrices[k] = saved_matrices[k];
      // The gradient must go back with the matrices, since the next trajectory's first kick uses
      // it; the rejected one left in saved_gradient is overwritten by the next copy.
      gradient.swap(saved_gradient);
    }
  }
  totals.accepted += accepted;
  if (cache != nullptr) {
    // The matrices are copied because the operator keeps its own; the gradient is swapped because
    // the local one is no longer needed.
    cache->matrices = matrices;
    cache->gradient.swap(gradient);
    cache->traces = traces;
    cache->valid = true;
  }
  return static_cast<double>(accepted) / static_cast<double>(settings.trajectories);
}

}  // namespace mvl
