/*
 * Adds -k log |det' D| and its force to a base potential, working with D as a dense matrix. For a
 * non-zero k, evaluate lets the base fill the gradient, builds D from the matrices passed in,
 * inverts it by one of two routes and contracts the inverse with each Clifford product into a
 * force. The members d_matrix and inverse_ carry the data between these steps, so D must be built
 * before invert runs, and inverse_ holds a usable result only when the returned logarithm is
 * finite.
 */
#include "action/fermion_potential.hpp"

#include <cmath>
#include <complex>
#include <limits>

#include "clifford/clifford.hpp"
#include "dirac/clifford_products.hpp"
#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/fermion_determinant.hpp"

namespace mvl {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// log |det D| and D^{-1} (into `inverse`, overwriting a copy of D) by one LU
// factorisation; -infinity when a pivot is zero or the inverse not finite.
double lu_inverse(const arma::cx_mat& d_matrix, arma::cx_mat& inverse) {
  inverse = d_matrix;
  arma::blas_int n = static_cast<arma::blas_int>(inverse.n_rows), info = 0;
  arma::podarray<arma::blas_int> pivots(inverse.n_rows);
  arma::lapack::getrf(&n, &n, inverse.memptr(), &n, pivots.memptr(), &info);
  if (info != 0) return -kInfinity;
  double log_abs = 0.0;
  // After getrf the diagonal holds that of U, while L has an implied unit diagonal and row swaps
  // change only the sign of det D. Pivots 2 and -3 thus give log 6. The sum has to be taken before
  // getri overwrites U.
  for (arma::uword k = 0; k < inverse.n_rows; ++k) log_abs += std::log(std::abs(inverse(k, k)));
  arma::cx_double query(0.0, 0.0);
  // A length of -1 makes getri report its preferred workspace size in query without inverting
  // anything.
  arma::blas_int lwork = -1;
  arma::lapack::getri(&n, inverse.memptr(), &n, pivots.memptr(), &query, &lwork, &info);
  lwork = static_cast<arma::blas_int>(query.real());
  arma::podarray<arma::cx_double> work(static_cast<arma::uword>(lwork));
  arma::lapack::getri(&n, inverse.memptr(), &n, pivots.memptr(), work.memptr(), &lwork, &info);
  if (info != 0 || !std::isfinite(log_abs) || !inverse.is_finite()) return -kInfinity;
  return log_abs;
}

// log |det' D| and the pseudo-inverse on the complement of the `kernel`
// eigenvectors of least |eigenvalue|, from the eigendecomposition.
double pseudo_inverse(const arma::cx_mat& d_matrix, int kernel, arma::cx_mat& inverse) {
  arma::vec values;
  arma::cx_mat vectors;
  if (!arma::eig_sym(values, vectors, d_matrix)) return -kInfinity;
  // eig_sym sorts by signed value, so the order by modulus is formed separately. Eigenvalues -3,
  // 0, 0.5 with kernel = 1 keep 0.5 and -3, and the result is log 1.5.
  const arma::uvec order = arma::sort_index(arma::abs(values));
  const arma::uvec kept = order.tail(order.n_elem - static_cast<arma::uword>(kernel));
  const double largest = std::abs(values(order(order.n_elem - 1)));
  const arma::vec kept_values = values(kept);
  // The comparison is strict and negated, so D = 0 also ends here, since 0 > 0 is false.
  if (!(arma::min(arma::abs(kept_values)) > FermionDeterminant::kSupportTolerance * largest)) return -kInfinity;
  const arma::cx_mat basis = vectors.cols(kept);
  inverse = basis * arma::diagmat(1.0 / kept_values) * basis.t();
  return arma::accu(arma::log(arma::abs(kept_values)));
}

}  // namespace

FermionPotential::FermionPotential(IPotential& base, const IDiracOperator& dirac, int flavours)
    : base(base), flavours_(checked_flavours(flavours)), num_h(dirac.get_num_h()),
      side(dirac.get_matrix_dimension()), signs(*dirac.get_signs()) {
  const auto [p, q] = dirac.get_type();
  kernel = structural_kernel_dimension(p, q, side);
  gammas = form_clifford_products(Clifford(p, q).get_gamma_matrices(), p).products;
}

void FermionPotential::build_dirac_matrix(const std::vector<arma::cx_mat>& matrices) {
  const arma::cx_mat identity(side, side, arma::fill::eye);
  for (std::size_t m = 0; m < matrices.size(); ++m) {
    // With row index r N + c, the first term acts on r and the second on c. st() transposes
    // without conjugating, as s 1 (x) M^T requires.
    const arma::cx_mat x = arma::kron(matrices[m], identity) + signs[m] * arma::kron(identity, matrices[m].st());
    if (m == 0) {
      d_matrix = arma::kron(gammas[m], x);
    } else {
      d_matrix += arma::kron(gammas[m], x);
    }
  }
}

double FermionPotential::invert() {
  // A diverging trajectory (too long a step) reaches entries that are not finite.
  if (!d_matrix.is_finite()) return -kInfinity;
  return kernel > 0 ? pseudo_inverse(d_matrix, kernel, inverse_) : lu_inverse(d_matrix, inverse_);
}

ActionTraces FermionPotential::evaluate(const std::vector<arma::cx_mat>& matrices,
                                        std::vector<arma::cx_mat>& gradient) {
  ActionTraces traces = base.evaluate(matrices, gradient);
  if (flavours_ == 0) return traces;
  build_dirac_matrix(matrices);
  const double log_abs = invert();
  // The base's gradient is left as it is, and other_terms is overwritten rather than added to.
  if (!std::isfinite(log_abs)) {
    traces.other_terms = kInfinity;
    return traces;
  }
  traces.other_terms -= flavours_ * log_abs;
  const arma::uword nn = static_cast<arma::uword>(side) * side;
  const arma::uword d = gammas.empty() ? 0 : gammas[0].n_rows;
  arma::cx_mat k_block(nn, nn), force(side, side);
  for (std::size_t m = 0; m < matrices.size(); ++m) {
    const arma::cx_mat& gamma = gammas[m];
    k_block.zeros();
    for (arma::uword a = 0; a < d; ++a) {
      for (arma::uword b = 0; b < d; ++b) {
        // The indices are swapped relative to the block G^{ab} because the trace of a product
        // pairs column b of G with row b of Gamma_m.
        const arma::cx_double g = gamma(b, a);
        if (g == arma::cx_double(0.0, 0.0)) continue;
        k_block += g * inverse_.submat(a * nn, b * nn, a * nn + nn - 1, b * nn + nn - 1);
      }
    }
    // A = Tr_2 K + s (Tr_1 K)^T: A(r, r') = sum_c K(rN + c, r'N + c) + s sum_c' K(c'N + r', c'N + r).
    force.zeros();
    for (int r = 0; r < side; ++r) {
      for (int r2 = 0; r2 < side; ++r2) {
        arma::cx_double sum(0.0, 0.0);
        for (int c = 0; c < side; ++c) {
          // For N = 2, r = 0, r2 = 1 the first terms are K(0, 2) + K(1, 3) and the signed ones
          // K(1, 0) + K(3, 2).
          sum += k_block(r * side + c, r2 * side + c) + double(signs[m]) * k_block(c * side + r2, c * side + r);
        }
        force(r, r2) = sum;
      }
    }
    arma::cx_mat& g = gradient[m];
    g -= (0.5 * flavours_) * (force + force.t());
    // This runs after the force is added, so the rounding-level trace of base and force goes
    // together.
    if (static_cast<int>(m) >= num_h) g.diag() -= std::real(arma::trace(g)) / side;
  }
  return traces;
}

}  // namespace mvl
