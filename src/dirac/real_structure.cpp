#include "dirac/real_structure.hpp"

#include <cmath>
#include <complex>

#include "dirac/dirac_blocks.hpp"

namespace mvl {

namespace {

// Entries of the exact gamma algebra (0, +-1, +-i, 1/sqrt 2 multiples) are
// reproduced to rounding; this separates an identity from its failure.
constexpr double kIdentityTolerance = 1e-10;

bool near(const arma::cx_mat& a, const arma::cx_mat& b) { return arma::abs(a - b).max() <= kIdentityTolerance; }

// The null space of U -> U conj(Gamma_k) - s_k Gamma_k U over every k, from
// vec(A U B) = (B^T (x) A) vec(U): one-dimensional or empty by Schur's lemma.
arma::cx_mat intertwiner(const std::vector<arma::cx_mat>& products, const std::vector<int>& signs) {
  const arma::uword d = products.front().n_rows;
  const arma::cx_mat identity = arma::eye<arma::cx_mat>(d, d);
  // The Gram matrix of the stacked equations, sum_k E_k^H E_k, has the same null space.
  arma::cx_mat gram(d * d, d * d, arma::fill::zeros);
  for (std::size_t k = 0; k < products.size(); ++k) {
    const arma::cx_mat equation = arma::kron(arma::conj(products[k]).st(), identity) -
                                  static_cast<double>(signs[k]) * arma::kron(identity, products[k]);
    gram += equation.t() * equation;
  }
  arma::vec values;
  arma::cx_mat vectors;
  if (!arma::eig_sym(values, vectors, gram) || values(0) > kIdentityTolerance) return arma::cx_mat();
  if (values.n_elem > 1 && values(1) <= kIdentityTolerance) return arma::cx_mat();
  // vec(U) of unit norm gives U^H U = I / d.
  return std::sqrt(static_cast<double>(d)) * arma::reshape(vectors.col(0), d, d);
}

}  // namespace

RealStructure find_real_structure(const std::vector<arma::cx_mat>& products, const std::vector<int>& signs) {
  if (products.empty() || products.front().n_rows > kMaxRealStructureGammaDimension) return {};
  const arma::cx_mat u = intertwiner(products, signs);
  if (u.is_empty()) return {};
  const arma::uword d = u.n_rows;
  const arma::cx_mat identity = arma::eye<arma::cx_mat>(d, d);
  if (near(u * arma::conj(u), -identity)) return {-1, arma::cx_mat()};
  if (!near(u * arma::conj(u), identity)) return {};
  // U unitary and symmetric: U = A + i B with A, B real symmetric and commuting,
  // so one real orthogonal Q diagonalises both; Q^T U Q = diag(e^(i theta)) and
  // V = Q diag(e^(i theta / 2)). The combination A + sqrt(2) B separates the
  // phases theta that occur (multiples of pi / 4).
  arma::vec mixed;
  arma::mat q;
  if (!arma::eig_sym(mixed, q, arma::mat(arma::real(u) + std::sqrt(2.0) * arma::imag(u)))) return {};
  const arma::cx_mat rotated = q.t() * u * q;
  arma::cx_mat basis(d, d);
  for (arma::uword j = 0; j < d; ++j) basis.col(j) = q.col(j) * std::polar(1.0, 0.5 * std::arg(rotated(j, j)));
  if (!near(basis * basis.st(), u)) return {};
  return {1, basis};
}

namespace {

// A column of the Hermitian-matrix basis: c1 e_i1 + c2 e_i2 (c2 = 0 on the diagonal).
struct HermitianBasisVector {
  arma::uword i1, i2;
  arma::cx_double c1, c2;
};

std::vector<HermitianBasisVector> hermitian_basis(arma::uword n) {
  const double half_root = 1.0 / std::sqrt(2.0);
  const arma::cx_double i_half(0.0, half_root);
  std::vector<HermitianBasisVector> basis;
  for (arma::uword b = 0; b < n; ++b) {
    basis.push_back({b * n + b, b * n + b, 1.0, 0.0});
    for (arma::uword c = b + 1; c < n; ++c) {
      basis.push_back({b * n + c, c * n + b, half_root, half_root});
      basis.push_back({b * n + c, c * n + b, i_half, -i_half});
    }
  }
  return basis;
}

// W^H A W for W the Hermitian basis: two entries per column, O(N^4).
arma::cx_mat in_hermitian_basis(const arma::cx_mat& a, const std::vector<HermitianBasisVector>& basis) {
  arma::cx_mat right(a.n_rows, basis.size());
  for (arma::uword j = 0; j < basis.size(); ++j) right.col(j) = basis[j].c1 * a.col(basis[j].i1) + basis[j].c2 * a.col(basis[j].i2);
  arma::cx_mat both(basis.size(), basis.size());
  for (arma::uword j = 0; j < basis.size(); ++j) {
    both.row(j) = std::conj(basis[j].c1) * right.row(basis[j].i1) + std::conj(basis[j].c2) * right.row(basis[j].i2);
  }
  return both;
}

}  // namespace

arma::mat real_dirac_matrix(const arma::cx_mat& spinor_basis, const std::vector<arma::cx_mat>& products,
                            const std::vector<arma::cx_mat>& matrices, const std::vector<int>& signs) {
  const arma::uword d = spinor_basis.n_rows, n = matrices.front().n_rows, block = n * n;
  const std::vector<HermitianBasisVector> basis = hermitian_basis(n);
  arma::mat real(d * block, d * block, arma::fill::zeros);
  for (std::size_t k = 0; k < products.size(); ++k) {
    // Both factors are real (H-type) or both imaginary (L-type), as J maps each
    // to s_k times itself; their product is real.
    const arma::cx_mat spinor = spinor_basis.t() * products[k] * spinor_basis;
    arma::cx_mat term(block, block, arma::fill::zeros);
    add_dirac_term(term, 0, 0, 1.0, matrices[k], static_cast<double>(signs[k]));
    const arma::cx_mat matrix_part = in_hermitian_basis(term, basis);
    const arma::mat re = arma::real(matrix_part), im = arma::imag(matrix_part);
    for (arma::uword a2 = 0; a2 < d; ++a2) {
      for (arma::uword a = 0; a < d; ++a) {
        const arma::cx_double g = spinor(a, a2);
        if (std::abs(g) <= kIdentityTolerance) continue;
        real.submat(a * block, a2 * block, a * block + block - 1, a2 * block + block - 1) += g.real() * re - g.imag() * im;
      }
    }
  }
  return real;
}

}  // namespace mvl
