#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/memory_budget.hpp"
#include "dirac/dirac_blocks.hpp"
#include "dirac/dirac_operator.hpp"
#include "dirac/lapack_spectra.hpp"
#include "dirac/real_structure.hpp"

namespace mvl {

namespace {

constexpr std::size_t kEntryBytes = sizeof(arma::cx_double);

bool all_finite(const std::vector<arma::cx_mat>& matrices) {
  return std::all_of(matrices.begin(), matrices.end(), [](const arma::cx_mat& m) { return m.is_finite(); });
}

[[noreturn]] void throw_decomposition_failed() { throw std::runtime_error("eig_sym(): decomposition failed"); }

// Orthonormal bases of the +1 and -1 eigenspaces of a Hermitian involution X
// with one non-zero entry per row. A row r whose entry v lies on the diagonal
// gives e_r to the eigenspace of v = +-1; a pair r, s = column of row r gives
// (e_r + conj(v) e_s)/sqrt(2) and (e_r - conj(v) e_s)/sqrt(2), since
// X e_r = conj(v) e_s and X e_s = v e_r.
std::pair<arma::cx_mat, arma::cx_mat> involution_eigenspaces(const arma::cx_mat& x) {
  const arma::uword d = x.n_rows;
  std::vector<arma::cx_vec> plus, minus;
  std::vector<bool> done(d, false);
  const double half_root = 1.0 / std::sqrt(2.0);
  for (arma::uword r = 0; r < d; ++r) {
    if (done[r]) continue;
    const arma::uword s = arma::index_max(arma::abs(x.row(r)));
    const arma::cx_double v = x(r, s);
    arma::cx_vec u(d, arma::fill::zeros), w(d, arma::fill::zeros);
    if (s == r) {
      u(r) = 1.0;
      (v.real() > 0 ? plus : minus).push_back(u);
    } else {
      u(r) = half_root;
      u(s) = std::conj(v) * half_root;
      w(r) = half_root;
      w(s) = -std::conj(v) * half_root;
      plus.push_back(u);
      minus.push_back(w);
      done[s] = true;
    }
    done[r] = true;
  }
  arma::cx_mat basis_plus(d, plus.size()), basis_minus(d, minus.size());
  for (std::size_t k = 0; k < plus.size(); ++k) basis_plus.col(k) = plus[k];
  for (std::size_t k = 0; k < minus.size(); ++k) basis_minus.col(k) = minus[k];
  return {basis_plus, basis_minus};
}

}  // namespace

arma::cx_mat DiracOperator::build_dirac_matrix() const {
  const arma::uword n_side = static_cast<arma::uword>(dim);
  const arma::uword side = n_side * static_cast<arma::uword>(gamma_dimension) * n_side;
  require_allocatable(static_cast<long double>(side) * side * kEntryBytes);

  arma::cx_mat d_matrix(side, side, arma::fill::zeros);
  const arma::cx_mat identity = arma::eye<arma::cx_mat>(n_side, n_side);
  for (int k = 0; k < num_matrices; ++k) {
    const arma::cx_mat& m = (*matrices)[k];
    const arma::cx_mat right = arma::kron(identity, m.st());
    const arma::cx_mat left = arma::kron(m, identity);
    const arma::cx_mat term = left + static_cast<double>((*signs)[k]) * right;
    d_matrix += arma::kron((*clifford_products)[k], term);
  }
  return d_matrix;
}

arma::cx_mat DiracOperator::assemble_dirac_matrix() const {
  const arma::uword d = static_cast<arma::uword>(gamma_dimension);
  const arma::uword side = d * static_cast<arma::uword>(dim) * static_cast<arma::uword>(dim);
  arma::cx_mat d_matrix(side, side, arma::fill::zeros);
  for (int k = 0; k < num_matrices; ++k) {
    const arma::cx_mat& gamma = (*clifford_products)[k];
    for (arma::uword a2 = 0; a2 < d; ++a2) {
      for (arma::uword a = 0; a < d; ++a) {
        if (gamma(a, a2) == arma::cx_double(0.0, 0.0)) continue;
        add_dirac_term(d_matrix, a, a2, gamma(a, a2), (*matrices)[k], static_cast<double>((*signs)[k]));
      }
    }
  }
  return d_matrix;
}

// D = M (x) I + s I (x) M^T acts on X as M X + s X M; with M = V diag(l) V^H
// its eigenvalues are l_i + s l_j for all i, j.
arma::vec DiracOperator::single_matrix_spectrum() const {
  const arma::vec values = hermitian_eigenvalues((*matrices)[0]);
  const double sign = (*signs)[0];
  const arma::uword n = values.n_elem;
  arma::vec spectrum(n * n);
  for (arma::uword i = 0; i < n; ++i) {
    for (arma::uword j = 0; j < n; ++j) spectrum(i * n + j) = values(i) + sign * values(j);
  }
  return arma::sort(spectrum);
}

// For even p + q the chirality anticommutes with every Gamma_k. In its
// eigenbasis Gamma_k = [[0, B_k], [B_k^H, 0]], so D = [[0, B], [B^H, 0]] with
// B = sum_k B_k (x) X_k of half the side, and the eigenvalues of D are plus
// and minus the singular values of B.
arma::vec DiracOperator::chiral_spectrum() const {
  const auto [plus, minus] = involution_eigenspaces(clifford.get_chirality());
  const arma::uword half = plus.n_cols;
  const arma::uword block_side = half * static_cast<arma::uword>(dim) * static_cast<arma::uword>(dim);
  arma::cx_mat block(block_side, block_side, arma::fill::zeros);
  for (int k = 0; k < num_matrices; ++k) {
    const arma::cx_mat coupling = plus.t() * (*clifford_products)[k] * minus;
    for (arma::uword a2 = 0; a2 < half; ++a2) {
      for (arma::uword a = 0; a < half; ++a) {
        if (std::abs(coupling(a, a2)) == 0.0) continue;
        add_dirac_term(block, a, a2, coupling(a, a2), (*matrices)[k], static_cast<double>((*signs)[k]));
      }
    }
  }
  const arma::vec singular = singular_values(block);
  // Singular values come in descending order.
  return arma::join_cols(-singular, arma::reverse(singular));
}

arma::vec DiracOperator::real_form_spectrum() const {
  return symmetric_eigenvalues(real_dirac_matrix(real_spinor_basis_, *clifford_products, *matrices, *signs));
}

arma::vec DiracOperator::get_eigenvalues() const {
  const long double side = static_cast<long double>(dim) * gamma_dimension * dim;
  if (!all_finite(*matrices)) throw_decomposition_failed();
  const int mode = clifford.get_p() + clifford.get_q();
  arma::vec spectrum;
  if (num_matrices == 1 && gamma_dimension == 1) {
    spectrum = single_matrix_spectrum();
  } else if (mode > 0 && mode % 2 == 0) {
    // The half-side block and the solver's working copy of it.
    require_allocatable(0.5L * side * side * kEntryBytes);
    spectrum = chiral_spectrum();
  } else if (!real_spinor_basis_.is_empty()) {
    // The real form (doubles) and the solver's working copy of it.
    require_allocatable(side * side * sizeof(double) * 2.0L);
    spectrum = real_form_spectrum();
  }
  // Entries too large for the fast paths overflow there; the general path then
  // decides, as it does for every odd type.
  if (spectrum.is_empty() || !spectrum.is_finite()) {
    // D and the eigen-solver's working copy of it.
    require_allocatable(2.0L * side * side * kEntryBytes);
    spectrum = hermitian_eigenvalues(assemble_dirac_matrix());
  }
  return spectrum;
}

}  // namespace mvl
