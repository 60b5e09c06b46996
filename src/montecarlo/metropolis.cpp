#include "montecarlo/metropolis.hpp"

#include <cmath>
#include <vector>

#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/gsl_rng.hpp"

namespace mvl {

Metropolis::Metropolis(double g_2, double g_4, double scale, int num_steps, std::uint32_t seed)
    : action(std::make_unique<Action>(g_2, g_4)), scale(scale), num_steps(num_steps),
      rng(std::make_unique<GslRng>(seed)) {}

Metropolis::~Metropolis() {
  // The generator goes first, then the action.
  rng.reset();
  action.reset();
}

double Metropolis::update_dirac(IDiracOperator& dirac) {
  const std::int64_t n = dirac.get_num_matrices();
  const std::int64_t side = dirac.get_matrix_dimension();
  const std::int64_t steps_per_sweep = n * side * side - dirac.get_num_l();
  std::int64_t accepted = 0;
  for (int sweep = 0; sweep < num_steps; ++sweep) {
    for (std::int64_t s = 0; s < steps_per_sweep; ++s) accepted += step(dirac);
  }
  return acceptance_rate(accepted, steps_per_sweep, num_steps);
}

int Metropolis::step(IDiracOperator& dirac) {
  const Proposal proposal = draw_proposal(*rng, dirac.get_num_matrices(), dirac.get_matrix_dimension(), scale);
  const double d2 = delta_trace_d2(dirac, proposal.m, proposal.i, proposal.j, proposal.dz);
  const double d4 = delta_trace_d4(dirac, proposal.m, proposal.i, proposal.j, proposal.dz);
  const double delta_s = action->get_g2() * d2 + action->get_g4() * d4;
  if (!metropolis_accepts(delta_s, *rng)) return 0;
  apply_proposal((*dirac.get_matrices())[proposal.m], proposal);
  return 1;
}

Proposal draw_proposal(IRng& rng, int num_matrices, int matrix_dimension, double scale) {
  Proposal proposal{};
  proposal.m = static_cast<int>(rng.uniform() * num_matrices);
  proposal.i = static_cast<int>(rng.uniform() * matrix_dimension);
  proposal.j = static_cast<int>(rng.uniform() * matrix_dimension);
  const double re = scale * (2.0 * rng.uniform() - 1.0);
  const double im = proposal.i != proposal.j ? scale * (2.0 * rng.uniform() - 1.0) : 0.0;
  proposal.dz = arma::cx_double(re, im);
  return proposal;
}

bool metropolis_accepts(double delta_s, IRng& rng) {
  if (delta_s < 0.0) return true;
  return std::exp(-delta_s) > rng.uniform();
}

void apply_proposal(arma::cx_mat& matrix, const Proposal& proposal) {
  const arma::cx_double dz = proposal.dz;
  if (proposal.i != proposal.j) {
    arma::cx_double& upper = matrix(proposal.i, proposal.j);
    upper = arma::cx_double(upper.real() + dz.real(), upper.imag() + dz.imag());
    arma::cx_double& lower = matrix(proposal.j, proposal.i);
    lower = arma::cx_double(lower.real() + dz.real(), lower.imag() - dz.imag());
  } else {
    arma::cx_double& diagonal = matrix(proposal.i, proposal.i);
    diagonal = arma::cx_double(diagonal.real() + 2.0 * dz.real(), diagonal.imag() + 0.0);
  }
}

double acceptance_rate(std::int64_t accepted, std::int64_t steps_per_sweep, std::int64_t num_steps) {
  return static_cast<double>(accepted) / static_cast<double>(steps_per_sweep * num_steps);
}

}  // namespace mvl
