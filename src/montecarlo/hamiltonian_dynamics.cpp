#include "montecarlo/hamiltonian_dynamics.hpp"

#include <complex>

#include "montecarlo/gaussian_hermitian.hpp"

namespace mvl {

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
      momenta[k] -= half * gradient[k];
      matrices[k] += step * momenta[k];
    }
    traces = gradient_of.evaluate(matrices, gradient);
    for (std::size_t k = 0; k < matrices.size(); ++k) momenta[k] -= half * gradient[k];
  }
  return traces;
}

}  // namespace mvl
