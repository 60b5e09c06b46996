#include "montecarlo/fermion_reflections.hpp"

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include "montecarlo/metropolis.hpp"

namespace mvl {

bool has_fermion_sectors(int p, int q) { return ((p - q) % 4 + 4) % 4 == 1; }

namespace {

// S = g_2 Tr D^2 + g_4 Tr D^4 of type (1, 0) from the power sums
// m_r = sum lambda^r of n eigenvalues.
double power_sum_action(double n, double m1, double m2, double m3, double m4, double g_2, double g_4) {
  return g_2 * (2.0 * n * m2 + 2.0 * m1 * m1) + g_4 * (2.0 * n * m4 + 8.0 * m1 * m3 + 6.0 * m2 * m2);
}

double quartic_action(const arma::vec& lambda, double g_2, double g_4) {
  return power_sum_action(static_cast<double>(lambda.n_elem), arma::accu(lambda), arma::accu(arma::square(lambda)),
                          arma::accu(arma::pow(lambda, 3)), arma::accu(arma::pow(lambda, 4)), g_2, g_4);
}

// Sets the matrix to U diag(lambda) U^H, made exactly Hermitian.
void rebuild(arma::cx_mat& matrix, const arma::cx_mat& vectors, const arma::vec& lambda) {
  const arma::cx_mat rebuilt = vectors * arma::diagmat(arma::conv_to<arma::cx_vec>::from(lambda)) * vectors.t();
  matrix = 0.5 * (rebuilt + rebuilt.t());
}

// The one matrix H of a type (1, 0) operator, D = {H, .}, with its
// eigendecomposition H = U diag(lambda) U^H: what both moves act on.
struct TypeOneZeroSpectrum {
  arma::cx_mat& matrix;
  arma::vec lambda;
  arma::cx_mat vectors;
};

TypeOneZeroSpectrum spectrum_of_type_10(IDiracOperator& dirac) {
  const auto [p, q] = dirac.get_type();
  if (p != 1 || q != 0) throw std::invalid_argument("eigenvalue moves with fermions need type (1, 0)");
  TypeOneZeroSpectrum spectrum{(*dirac.get_matrices())[0], {}, {}};
  if (!arma::eig_sym(spectrum.lambda, spectrum.vectors, spectrum.matrix)) {
    throw std::runtime_error("eig_sym(): decomposition failed");
  }
  return spectrum;
}

// log of the density of lambda_i = x given the other eigenvalues, up to a
// constant: |2x|^k prod_(j != i) |x - lambda_j|^2 |x + lambda_j|^(2k) exp(-S).
class ConditionalDensity {
 public:
  ConditionalDensity(const arma::vec& lambda, arma::uword i, double g_2, double g_4, int flavours)
      : others_(lambda), g_2_(g_2), g_4_(g_4), flavours_(flavours) {
    others_.shed_row(i);
    n_ = static_cast<double>(lambda.n_elem);
    s1_ = arma::accu(others_);
    s2_ = arma::accu(arma::square(others_));
    s3_ = arma::accu(arma::pow(others_, 3));
    s4_ = arma::accu(arma::pow(others_, 4));
  }

  double operator()(double x) const {
    double log_density = flavours_ * std::log(std::abs(2.0 * x));
    for (const double other : others_) {
      log_density += 2.0 * std::log(std::abs(x - other)) + 2.0 * flavours_ * std::log(std::abs(x + other));
    }
    const double x2 = x * x;
    return log_density - power_sum_action(n_, s1_ + x, s2_ + x2, s3_ + x2 * x, s4_ + x2 * x2, g_2_, g_4_);
  }

  // Half-width of the interval [-R, R] that the proposal covers.
  double reach() const { return kReachFactor * arma::abs(others_).max(); }

 private:
  static constexpr double kReachFactor = 2.0;
  arma::vec others_;
  double g_2_, g_4_, n_ = 0.0, s1_ = 0.0, s2_ = 0.0, s3_ = 0.0, s4_ = 0.0;
  int flavours_;
};

// The piecewise-constant proposal on kEigenvalueCells equal cells of [-R, R],
// each weighted by the largest density of its two ends and its midpoint.
class TabulatedProposal {
 public:
  explicit TabulatedProposal(const ConditionalDensity& density) : reach_(density.reach()) {
    width_ = 2.0 * reach_ / kEigenvalueCells;
    std::vector<double> log_weight(kEigenvalueCells);
    double left = density(-reach_);
    for (int cell = 0; cell < kEigenvalueCells; ++cell) {
      const double lower = -reach_ + cell * width_;
      const double right = density(lower + width_);
      log_weight[cell] = std::max({left, density(lower + 0.5 * width_), right});
      left = right;
    }
    top_ = *std::max_element(log_weight.begin(), log_weight.end());
    cumulative_.resize(kEigenvalueCells);
    double total = 0.0;
    for (int cell = 0; cell < kEigenvalueCells; ++cell) {
      total += std::exp(log_weight[cell] - top_);
      cumulative_[cell] = total;
    }
    log_weight_ = std::move(log_weight);
  }

  bool usable() const { return std::isfinite(top_) && width_ > 0.0 && std::isfinite(width_); }
  bool covers(double x) const { return std::abs(x) < reach_; }
  // log q(x) up to the constant shared by every x in [-R, R].
  double log_density(double x) const { return log_weight_[cell_of(x)]; }

  double draw(GslRng& rng) const {
    const double target = rng.uniform() * cumulative_.back();
    const auto found = std::upper_bound(cumulative_.begin(), cumulative_.end(), target);
    const auto cell = std::min<std::ptrdiff_t>(found - cumulative_.begin(), kEigenvalueCells - 1);
    return -reach_ + (static_cast<double>(cell) + rng.uniform()) * width_;
  }

 private:
  static constexpr int kEigenvalueCells = 256;
  int cell_of(double x) const {
    return std::clamp(static_cast<int>((x + reach_) / width_), 0, kEigenvalueCells - 1);
  }
  double reach_, width_ = 0.0, top_ = -std::numeric_limits<double>::infinity();
  std::vector<double> log_weight_, cumulative_;
};

}  // namespace

std::int64_t fermion_reflections(IDiracOperator& dirac, double g_2, double g_4, int flavours, GslRng& rng) {
  auto [matrix, lambda, vectors] = spectrum_of_type_10(dirac);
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
  if (accepted > 0) rebuild(matrix, vectors, lambda);
  if (rng.uniform() < 0.5) matrix = -matrix;
  return accepted;
}

std::int64_t fermion_eigenvalue_draws(IDiracOperator& dirac, double g_2, double g_4, int flavours, GslRng& rng) {
  auto [matrix, lambda, vectors] = spectrum_of_type_10(dirac);
  const arma::uword n = lambda.n_elem;
  std::int64_t crossed = 0;
  bool moved = false;
  for (arma::uword move = 0; move < n && n > 1; ++move) {
    const arma::uword i = static_cast<arma::uword>(rng.uniform() * static_cast<double>(n));
    const ConditionalDensity density(lambda, i, g_2, g_4, flavours);
    const TabulatedProposal proposal(density);
    if (!proposal.usable()) continue;
    const double proposed = proposal.draw(rng);
    const double current = lambda(i);
    if (!proposal.covers(current)) continue;
    const double log_ratio =
        (density(proposed) - proposal.log_density(proposed)) - (density(current) - proposal.log_density(current));
    if (!(std::log(rng.uniform()) < log_ratio)) continue;
    crossed += (proposed < 0.0) != (current < 0.0);
    lambda(i) = proposed;
    moved = true;
  }
  if (moved) rebuild(matrix, vectors, lambda);
  return crossed;
}

}  // namespace mvl
