#include "montecarlo/fermion_reflections.hpp"

#include <armadillo>
#include <cmath>
#include <stdexcept>

#include "montecarlo/metropolis.hpp"

namespace mvl {

bool has_fermion_sectors(int p, int q) { return ((p - q) % 4 + 4) % 4 == 1; }

namespace {

// S = g_2 Tr D^2 + g_4 Tr D^4 of type (1, 0) from the power sums of lambda.
double quartic_action(const arma::vec& lambda, double g_2, double g_4) {
  const double n = static_cast<double>(lambda.n_elem);
  const double m1 = arma::accu(lambda), m2 = arma::accu(arma::square(lambda));
  const double m3 = arma::accu(arma::pow(lambda, 3)), m4 = arma::accu(arma::pow(lambda, 4));
  return g_2 * (2.0 * n * m2 + 2.0 * m1 * m1) + g_4 * (2.0 * n * m4 + 8.0 * m1 * m3 + 6.0 * m2 * m2);
}

}  // namespace

std::int64_t fermion_reflections(IDiracOperator& dirac, double g_2, double g_4, int flavours, GslRng& rng) {
  const auto [p, q] = dirac.get_type();
  if (p != 1 || q != 0) throw std::invalid_argument("eigenvalue reflections need type (1, 0)");
  arma::cx_mat& matrix = (*dirac.get_matrices())[0];
  arma::vec lambda;
  arma::cx_mat vectors;
  if (!arma::eig_sym(lambda, vectors, matrix)) throw std::runtime_error("eig_sym(): decomposition failed");
  const arma::uword n = lambda.n_elem;
  double action = quartic_action(lambda, g_2, g_4);
  std::int64_t accepted = 0;
  for (arma::uword move = 0; move < n; ++move) {
    const arma::uword i = static_cast<arma::uword>(rng.uniform() * static_cast<double>(n));
    double log_ratio = 0.0;  // log of the ratio of |det D|^k Delta^2
    for (arma::uword j = 0; j < n; ++j) {
      if (j != i) log_ratio += std::log(std::abs((lambda(i) - lambda(j)) / (lambda(i) + lambda(j))));
    }
    log_ratio *= 2.0 * (flavours - 1);
    lambda(i) = -lambda(i);
    const double reflected = quartic_action(lambda, g_2, g_4);
    if (metropolis_accepts((reflected - action) - log_ratio, rng)) {
      action = reflected;
      ++accepted;
    } else {
      lambda(i) = -lambda(i);
    }
  }
  if (accepted > 0) {
    const arma::cx_mat rebuilt = vectors * arma::diagmat(arma::conv_to<arma::cx_vec>::from(lambda)) * vectors.t();
    matrix = 0.5 * (rebuilt + rebuilt.t());
  }
  if (rng.uniform() < 0.5) matrix = -matrix;
  return accepted;
}

}  // namespace mvl
