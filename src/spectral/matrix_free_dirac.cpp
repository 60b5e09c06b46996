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

// With the blocks X_j (j = b + d c: Gamma block b of vector c) side by side,
// W = [X_0 X_1 ...] is the block's own storage read as N x (N d count). Two
// products cover every k at once:
//   Q = [s_0 M_0^T; s_1 M_1^T; ...] W      (row block k, column block j: s_k M_k^T X_j),
//   P = [M_0; M_1; ...] [X_0^T X_1^T ...]  (row block k, column block j: M_k X_j^T = (X_j M_k^T)^T),
// and block (a, c) of D v is sum_k sum_b Gamma_k(a, b) (P_(k, b + d c)^T + Q_(k, b + d c)).
void MatrixFreeDirac::apply_columns(const arma::cx_mat& block, arma::uword first, arma::uword count,
                                    arma::cx_mat& out) const {
  const std::vector<arma::cx_mat>& matrices = *dirac.get_matrices();
  const std::vector<int>& signs = *dirac.get_signs();
  const arma::uword n = dim, d = gamma_dimension, num = matrices.size();
  const arma::uword blocks = d * count;
  if (num == 0) return;

  const arma::cx_mat stacked_blocks(const_cast<arma::cx_double*>(block.colptr(first)), n, n * blocks, false, true);
  arma::cx_mat transposed_blocks(n, n * blocks);
  for (arma::uword j = 0; j < blocks; ++j) {
    transposed_blocks.cols(j * n, j * n + n - 1) = stacked_blocks.cols(j * n, j * n + n - 1).st();
  }
  arma::cx_mat left(num * n, n), signed_right(num * n, n);
  for (arma::uword k = 0; k < num; ++k) {
    left.rows(k * n, k * n + n - 1) = matrices[k];
    signed_right.rows(k * n, k * n + n - 1) = static_cast<double>(signs[k]) * matrices[k].st();
  }
  const arma::cx_mat p_products = left * transposed_blocks;
  const arma::cx_mat q_products = signed_right * stacked_blocks;

  arma::cx_mat result(out.colptr(first), n, n * blocks, false, true);
  for (arma::uword k = 0; k < num; ++k) {
    const arma::uword row = k * n;
    for (const GammaEntry& entry : gamma_entries[k]) {
      for (arma::uword c = 0; c < count; ++c) {
        const arma::uword source = (entry.col + d * c) * n, target = (entry.row + d * c) * n;
        result.cols(target, target + n - 1) +=
            entry.value * (p_products.submat(row, source, row + n - 1, source + n - 1).st() +
                           q_products.submat(row, source, row + n - 1, source + n - 1));
      }
    }
  }
}

}  // namespace mvl
