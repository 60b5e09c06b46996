#include "montecarlo/hamiltonian_dynamics.hpp"

#include <complex>

#include "random/gaussian_hermitian.hpp"

namespace mvl {

namespace {

// y += a x for complex matrices of one size and a real a: one real axpy over
// their interleaved real and imaginary parts, which keeps Hermitian pairs
// exactly conjugate.
void add_real_multiple(arma::cx_mat& y, double a, const arma::cx_mat& x) {
  double* ys = reinterpret_cast<double*>(y.memptr());
  const double* xs = reinterpret_cast<const double*>(x.memptr());
  for (arma::uword i = 0; i < 2 * y.n_elem; ++i) ys[i] += a * xs[i];
}

}  // namespace

void draw_momenta(IRng& rng, int num_matrices, int num_h, int dim, std::vector<arma::cx_mat>& momenta) {
  momenta.resize(static_cast<std::size_t>(num_matrices));
  for (int k = 0; k < num_matrices; ++k) {
    arma::cx_mat& p = momenta[k];
    p.set_size(dim, dim);
    fill_gaussian_hermitian(rng, p);
    if (k >= num_h) p.diag() -= std::real(arma::trace(p)) / dim;
  }
}

double kinetic_energy(const std::vector<arma::cx_mat>& momenta) {
  double sum = 0.0;
  for (const arma::cx_mat& p : momenta) sum += std::real(arma::cdot(p, p));
  return 0.5 * sum;
}

ActionTraces leapfrog(ActionGradient& gradient_of, double step, int steps, std::vector<arma::cx_mat>& matrices,
                      std::vector<arma::cx_mat>& momenta, std::vector<arma::cx_mat>& gradient) {
  const double half = 0.5 * step;
  ActionTraces traces{0.0, 0.0};
  for (int s = 0; s < steps; ++s) {
    for (std::size_t k = 0; k < matrices.size(); ++k) {
      add_real_multiple(momenta[k], -half, gradient[k]);
      add_real_multiple(matrices[k], step, momenta[k]);
    }
    traces = gradient_of.evaluate(matrices, gradient);
    for (std::size_t k = 0; k < matrices.size(); ++k) add_real_multiple(momenta[k], -half, gradient[k]);
  }
  return traces;
}

}  // namespace mvl
