/*
 * Computes how the product of an operator's non-structural eigenvalues changes under a
 * single-entry proposal, and keeps the reference that later proposals are measured against. The
 * type fixes the path at construction: with a structural kernel every ratio comes from a fresh
 * spectrum, otherwise from a small determinant built on a stored inverse. On either path refresh()
 * sets the reference, log_ratio() leaves its intermediate results in members and accept() consumes
 * them, so no other log_ratio() may come between a proposal and its acceptance.
 */
#include "montecarlo/fermion_determinant.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "clifford/clifford.hpp"
#include "dirac/clifford_products.hpp"

namespace mvl {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// (log |det' D|, sign of det' D) from the spectrum, dropping the `kernel`
// eigenvalues of least modulus; (-infinity, 0) at a zero of det' D.
std::pair<double, double> reduced_determinant(const arma::vec& spectrum, int kernel) {
  const arma::uvec order = arma::sort_index(arma::abs(spectrum));
  const arma::uword dropped = static_cast<arma::uword>(kernel);
  if (spectrum.n_elem <= dropped) return {0.0, 1.0};  // an empty product
  const double largest = std::abs(spectrum(order(order.n_elem - 1)));
  // The strict comparison makes D = 0 a zero of det' D, since 0 > 0 is false; scaling by the
  // largest modulus keeps the test independent of the overall size of D.
  if (!(std::abs(spectrum(order(dropped))) > FermionDeterminant::kSupportTolerance * largest)) {
    return {kMinusInfinity, 0.0};
  }
  double log_abs = 0.0;
  int negative = 0;
  // For (0, 1) with matrix eigenvalues 1, 2, 4 the three zero differences are dropped and +-1,
  // +-2, +-3 remain: log 36, with three negatives, hence sign -1.
  for (arma::uword k = dropped; k < order.n_elem; ++k) {
    const double value = spectrum(order(k));
    log_abs += std::log(std::abs(value));
    negative += value < 0.0;
  }
  return {log_abs, negative % 2 == 0 ? 1.0 : -1.0};
}

}  // namespace

int structural_kernel_dimension(int p, int q, int dim) {
  if (p == 0 && q == 1) return dim;
  if (p == 0 && q == 2) return 2 * dim;
  return 0;
}

double log_abs_reduced_determinant(const IDiracOperator& dirac) {
  const auto [p, q] = dirac.get_type();
  return reduced_determinant(dirac.get_eigenvalues(), structural_kernel_dimension(p, q, dirac.get_matrix_dimension()))
      .first;
}

FermionDeterminant::FermionDeterminant(const IDiracOperator& dirac) : side_n(dirac.get_matrix_dimension()) {
  const auto [p, q] = dirac.get_type();
  kernel = structural_kernel_dimension(p, q, side_n);
  if (kernel == 0) products = form_clifford_products(Clifford(p, q).get_gamma_matrices(), p).products;
  refresh(dirac);
}

void FermionDeterminant::refresh(const IDiracOperator& dirac) {
  if (kernel > 0) {
    const auto [log_abs, sign] = reduced_determinant(dirac.get_eigenvalues(), kernel);
    log_current = log_abs;
    sign_current = sign;
    support = std::isfinite(log_abs);
    return;
  }
  const arma::cx_mat d_matrix = dirac.build_dirac_matrix();
  // The condition number is tested first, so a nearly singular D is not inverted at all.
  support = arma::rcond(d_matrix) > kSupportTolerance && arma::inv(inverse_, d_matrix);
  if (!support) inverse_.reset();
}

// R and Delta_RR of the proposal (see the class comment). Index
// x = a N^2 + r N + c, the order of DiracOperator::build_dirac_matrix.
void FermionDeterminant::prepare_change(const IDiracOperator& dirac, const Proposal& proposal) {
  const int n = side_n;
  const int d = static_cast<int>(products[proposal.m].n_rows);
  const auto touched = [&](int index) { return index == proposal.i || index == proposal.j; };
  std::vector<arma::uword> chosen;
  for (int a = 0; a < d; ++a) {
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < n; ++c) {
        // A pair (r, c) is left out only when both avoid i and j, so for i != j each a contributes
        // N^2 - (N - 2)^2 pairs: 8 of 9 for N = 3.
        if (touched(r) || touched(c)) chosen.push_back(static_cast<arma::uword>((a * n + r) * n + c));
      }
    }
  }
  rows = arma::uvec(chosen);
  arma::cx_mat delta(n, n, arma::fill::zeros);
  apply_proposal(delta, proposal);
  const arma::cx_mat& gamma = products[proposal.m];
  const double s = (*dirac.get_signs())[proposal.m];
  const arma::uword size = rows.n_elem;
  change.zeros(size, size);
  const arma::uword nn = static_cast<arma::uword>(n) * n;
  for (arma::uword y = 0; y < size; ++y) {
    // Undoes the index order above: for N = 3, index 14 = (1 * 3 + 1) * 3 + 2 gives b = 1, r2 = 1,
    // c2 = 2.
    const arma::uword b = rows(y) / nn, r2 = (rows(y) / n) % n, c2 = rows(y) % n;
    for (arma::uword x = 0; x < size; ++x) {
      const arma::uword a = rows(x) / nn, r1 = (rows(x) / n) % n, c1 = rows(x) % n;
      if (gamma(a, b) == arma::cx_double(0.0, 0.0)) continue;
      arma::cx_double term(0.0, 0.0);
      if (c1 == c2) term += delta(r1, r2);
      // The swapped indices supply the transpose in 1 (x) delta^T.
      if (r1 == r2) term += s * delta(c2, c1);
      change(x, y) = gamma(a, b) * term;
    }
  }
}

double FermionDeterminant::log_ratio(IDiracOperator& dirac, const Proposal& proposal) {
  if (kernel > 0) {
    arma::cx_mat& matrix = (*dirac.get_matrices())[proposal.m];
    // The old entries are copied back afterwards, because subtracting dz again could leave a
    // rounding error. For i = j both copies hold the same entry.
    const arma::cx_double upper = matrix(proposal.i, proposal.j), lower = matrix(proposal.j, proposal.i);
    apply_proposal(matrix, proposal);
    const auto [log_abs, sign] = reduced_determinant(dirac.get_eigenvalues(), kernel);
    matrix(proposal.i, proposal.j) = upper;
    matrix(proposal.j, proposal.i) = lower;
    log_proposed = log_abs;
    sign_proposed = sign;
    // Nonzero signs are +-1, so the product equals the quotient; it is 0 when D' is singular.
    last_sign = sign * sign_current;
    return log_abs - log_current;
  }
  prepare_change(dirac, proposal);
  small = inverse_(rows, rows) * change;
  small.diag() += 1.0;
  // D and D' are Hermitian, so the ratio of their determinants is real and an imaginary part is
  // only rounding.
  const double ratio = arma::det(small).real();
  last_sign = ratio > 0.0 ? 1.0 : ratio < 0.0 ? -1.0 : 0.0;
  return ratio == 0.0 ? kMinusInfinity : std::log(std::abs(ratio));
}

void FermionDeterminant::accept() {
  if (kernel > 0) {
    log_current = log_proposed;
    sign_current = sign_proposed;
    return;
  }
  // Solved from the rows of the old G, so this has to precede the update of inverse_.
  const arma::cx_mat solved = arma::solve(small, arma::cx_mat(inverse_.rows(rows)));
  inverse_ -= inverse_.cols(rows) * (change * solved);
}

}  // namespace mvl
