#include "clifford/clifford.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "clifford/hermitian.hpp"
#include "common/memory_budget.hpp"

namespace mvl {

namespace {

int max_clifford_mode = 16;

constexpr int kModeEuclideanPair = 0;    // (2, 0)
constexpr int kModeAntiEuclideanPair = 1;  // (0, 2)
constexpr int kModeLorentzPair = 2;      // (1, 1)
constexpr int kModePositive = 3;         // (1, 0)
constexpr int kModeNegative = 4;         // (0, 1)

const arma::cx_double kI(0.0, 1.0);

// The 2 x 2 matrix (a, b; c, d), given row by row.
arma::cx_mat rows2(arma::cx_double a, arma::cx_double b, arma::cx_double c, arma::cx_double d) {
  arma::cx_mat m(2, 2);
  m(0, 0) = a;
  m(0, 1) = b;
  m(1, 0) = c;
  m(1, 1) = d;
  return m;
}

arma::cx_mat scalar1(arma::cx_double value) { return arma::cx_mat(1, 1, arma::fill::value(value)); }

// Modes of the elementary blocks whose graded tensor product has signature (p, q).
std::vector<int> block_modes(int p, int q) {
  std::vector<int> modes(p / 2, kModeEuclideanPair);
  modes.insert(modes.end(), q / 2, kModeAntiEuclideanPair);
  const bool p_odd = p % 2 == 1;
  const bool q_odd = q % 2 == 1;
  if (p_odd && q_odd) {
    modes.push_back(kModeLorentzPair);
  } else if (p_odd) {
    modes.push_back(kModePositive);
  } else if (q_odd) {
    modes.push_back(kModeNegative);
  }
  return modes;
}

}  // namespace

int get_max_clifford_mode() { return max_clifford_mode; }

void set_max_clifford_mode(int max_mode) { max_clifford_mode = max_mode; }

Clifford::Clifford(int mode) {
  const arma::cx_double one(1.0, 0.0);
  const arma::cx_double zero(0.0, 0.0);
  switch (mode) {
    case kModeEuclideanPair:
      p = 2, q = 0, gamma_dimension = 2;
      gammas = {rows2(one, zero, zero, -one), rows2(zero, one, one, zero)};
      chirality = rows2(zero, kI, -kI, zero);
      break;
    case kModeAntiEuclideanPair:
      p = 0, q = 2, gamma_dimension = 2;
      gammas = {rows2(kI, zero, zero, -kI), rows2(zero, one, -one, zero)};
      chirality = rows2(zero, one, one, zero);
      break;
    case kModeLorentzPair:
      p = 1, q = 1, gamma_dimension = 2;
      gammas = {rows2(one, zero, zero, -one), rows2(zero, one, -one, zero)};
      chirality = rows2(zero, one, one, zero);
      break;
    case kModePositive:
      p = 1, q = 0, gamma_dimension = 1;
      gammas = {scalar1(one)};
      chirality = scalar1(one);
      break;
    case kModeNegative:
      p = 0, q = 1, gamma_dimension = 1;
      gammas = {scalar1(-kI)};
      chirality = scalar1(one);
      break;
    default:
      throw std::runtime_error("Invalid Clifford mode entered: mode = " + std::to_string(mode));
  }
}

Clifford::Clifford(int p_, int q_) : p(0), q(0), gamma_dimension(1), chirality(arma::eye<arma::cx_mat>(1, 1)) {
  if (p_ < 0 || q_ < 0) {
    throw std::invalid_argument("Clifford signature (p, q) cannot contain negative values.");
  }
  const long long mode = static_cast<long long>(p_) + static_cast<long long>(q_);
  const int limit = max_clifford_mode;
  if (mode > limit) {
    throw std::invalid_argument("Clifford algebra mode (p+q) is too large. Max supported is " +
                                std::to_string(limit) + " to prevent excessive memory allocation.");
  }
  if (mode == 0) return;

  // m gammas and the chirality, d^2 complex doubles each, with d = 2^floor(m/2).
  const long double side = std::pow(2.0L, static_cast<long double>(mode / 2));
  require_allocatable(static_cast<long double>(mode + 1) * side * side * sizeof(arma::cx_double));

  const std::vector<int> modes = block_modes(p_, q_);
  Clifford product(modes.front());
  for (std::size_t b = 1; b < modes.size(); ++b) product.tensor_product(Clifford(modes[b]));

  // Stable reordering: Hermitian gammas first, each kind in product order.
  std::vector<char> hermitian(product.gammas.size());
  for (std::size_t k = 0; k < hermitian.size(); ++k) hermitian[k] = is_exactly_hermitian(product.gammas[k]);
  std::vector<std::size_t> order(hermitian.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_partition(order.begin(), order.end(), [&](std::size_t k) { return hermitian[k] != 0; });

  p = product.p;
  q = product.q;
  gamma_dimension = product.gamma_dimension;
  gammas.reserve(order.size());
  for (std::size_t k : order) gammas.push_back(std::move(product.gammas[k]));
  chirality = std::move(product.chirality);
}

void Clifford::tensor_product(const Clifford& other) {
  const arma::uword da = static_cast<arma::uword>(gamma_dimension);
  const arma::uword db = static_cast<arma::uword>(other.gamma_dimension);
  const arma::cx_mat identity_b = arma::eye<arma::cx_mat>(db, db);
  const arma::cx_mat identity_a = arma::eye<arma::cx_mat>(da, da);

  std::vector<arma::cx_mat> folded;
  folded.reserve(gammas.size() + other.gammas.size());
  for (const arma::cx_mat& a : gammas) folded.push_back(arma::kron(a, identity_b));
  for (const arma::cx_mat& b : other.gammas) folded.push_back(arma::kron(chirality, b));

  // With an odd block the new chirality is X_B up to the sign that keeps
  // chirality = i^(s(s+1)/2) times the product of all gammas.
  arma::cx_mat folded_chirality;
  if ((other.p + other.q) % 2 == 0) {
    folded_chirality = arma::kron(chirality, other.chirality);
  } else {
    const int s = (7 * p + q) % 8;  // (q - p) mod 8
    const double sign = (s == 2 || s == 6) ? -1.0 : 1.0;
    folded_chirality = arma::kron(sign * identity_a, other.chirality);
  }

  p += other.p;
  q += other.q;
  gamma_dimension = static_cast<int>(da * db);
  gammas = std::move(folded);
  chirality = std::move(folded_chirality);
}

}  // namespace mvl
