#include "spectral/matrix_free_dirac.hpp"

#include <algorithm>
#include <stdexcept>

#include "clifford/clifford.hpp"
#include "dirac/clifford_products.hpp"

namespace mvl {

namespace {

// Columns handled per pass, so that the stacked products below stay near
// 2^22 entries (64 MiB) whatever the number of vectors.
arma::uword columns_per_pass(arma::uword num_matrices, arma::uword gamma_dimension, arma::uword dim) {
  const arma::uword per_column = std::max<arma::uword>(1, num_matrices * gamma_dimension * dim * dim);
  return std::max<arma::uword>(1, (arma::uword{1} << 22) / per_column);
}

}  // namespace

MatrixFreeDirac::MatrixFreeDirac(const IDiracOperator& dirac_)
    : dirac(dirac_),
      dim(static_cast<arma::uword>(dirac_.get_matrix_dimension())),
      gamma_dimension(static_cast<arma::uword>(dirac_.get_gamma_dimension())) {
  // The operator's products are those of its Clifford algebra, formed the
  // same way (the interface does not hand them out).
  const auto [p, q] = dirac.get_type();
  const Clifford clifford(p, q);
  const CliffordProducts products = form_clifford_products(clifford.get_gamma_matrices(), p);
  for (const arma::cx_mat& gamma : products.products) {
    std::vector<GammaEntry> entries;
    for (arma::uword col = 0; col < gamma.n_cols; ++col) {
      for (arma::uword row = 0; row < gamma.n_rows; ++row) {
        if (gamma(row, col) != arma::cx_double(0.0, 0.0)) entries.push_back({row, col, gamma(row, col)});
      }
    }
    gamma_entries.push_back(std::move(entries));
  }
}

arma::cx_mat MatrixFreeDirac::apply(const arma::cx_mat& block) const {
  if (block.n_rows != dimension()) {
    throw std::invalid_argument("a block of vectors for D must have d N^2 = " + std::to_string(dimension()) +
                                " rows, not " + std::to_string(block.n_rows));
  }
  arma::cx_mat out(block.n_rows, block.n_cols, arma::fill::zeros);
  const arma::uword pass = columns_per_pass(gamma_entries.size(), gamma_dimension, dim);
  for (arma::uword first = 0; first < block.n_cols; first += pass) {
    apply_columns(block, first, std::min(pass, block.n_cols - first), out);
  }
  return out;
}

// With the blocks X_j (j = b + d c: Gamma block b of vector c), two products
// cover every k and j at once:
//   R = [X_0; X_1; ...] [M_0^T M_1^T ...]        (row block j, column block k: X_j M_k^T),
//   Q = [s_0 M_0^T; s_1 M_1^T; ...] [X_0 X_1 ...] (row block k, column block j: s_k M_k^T X_j),
// the second reading the block's own storage as N x (N d count). Each Gamma_k
// has one entry per row, so block (a, c) of D v gathers, for every k, the one
// pair R_(b + d c, k) + Q_(k, b + d c) with Gamma_k(a, b) != 0: plain loops over
// contiguous columns, n d N^2 multiply-adds per vector against 4 n d N^3 in
// the products.
void MatrixFreeDirac::apply_columns(const arma::cx_mat& block, arma::uword first, arma::uword count,
                                    arma::cx_mat& out) const {
  const std::vector<arma::cx_mat>& matrices = *dirac.get_matrices();
  const std::vector<int>& signs = *dirac.get_signs();
  const arma::uword n = dim, d = gamma_dimension, num = matrices.size();
  const arma::uword blocks = d * count;
  if (num == 0) return;

  const arma::cx_mat side_by_side(const_cast<arma::cx_double*>(block.colptr(first)), n, n * blocks, false, true);
  arma::cx_mat stacked(n * blocks, n);
  for (arma::uword j = 0; j < blocks; ++j) {
    for (arma::uword col = 0; col < n; ++col) {
      std::copy_n(side_by_side.colptr(j * n + col), n, stacked.colptr(col) + j * n);
    }
  }
  arma::cx_mat transposed(n, num * n), signed_transposed(num * n, n);
  for (arma::uword k = 0; k < num; ++k) {
    const arma::cx_mat m_t = matrices[k].st();
    transposed.cols(k * n, k * n + n - 1) = m_t;
    signed_transposed.rows(k * n, k * n + n - 1) = static_cast<double>(signs[k]) * m_t;
  }
  const arma::cx_mat right_products = stacked * transposed;           // R
  const arma::cx_mat left_products = signed_transposed * side_by_side;  // Q

  for (arma::uword k = 0; k < num; ++k) {
    for (const GammaEntry& entry : gamma_entries[k]) {
      for (arma::uword c = 0; c < count; ++c) {
        const arma::uword source = entry.col + d * c;
        arma::cx_double* target = out.colptr(first) + (entry.row + d * c) * n * n;
        for (arma::uword col = 0; col < n; ++col) {
          const arma::cx_double* r = right_products.colptr(k * n + col) + source * n;
          const arma::cx_double* q = left_products.colptr(source * n + col) + k * n;
          arma::cx_double* o = target + col * n;
          for (arma::uword row = 0; row < n; ++row) o[row] += entry.value * (r[row] + q[row]);
        }
      }
    }
  }
}

}  // namespace mvl
