#pragma once

// Helpers shared by the Dirac-operator tests: an independent construction of
// the Clifford products Gamma_k, a way to read the products an operator really
// uses off its Dirac matrix, exact matrix comparison and a scripted IRng.

#include <gtest/gtest.h>

#include <armadillo>
#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

#include "clifford/clifford.hpp"
#include "dirac/dirac_operator.hpp"
#include "random/rng.hpp"

namespace mvl::test {

inline const arma::cx_double kImag(0.0, 1.0);

// Every signature (p, q) with lo <= p + q <= hi, by increasing p + q, then p.
inline std::vector<std::pair<int, int>> signatures_with_mode_between(int lo, int hi) {
  std::vector<std::pair<int, int>> result;
  for (int m = lo; m <= hi; ++m) {
    for (int p = m; p >= 0; --p) result.emplace_back(p, m - p);
  }
  return result;
}

// Exact entrywise equality, sizes included; no tolerance.
inline bool exactly_equal(const arma::cx_mat& a, const arma::cx_mat& b) {
  if (a.n_rows != b.n_rows || a.n_cols != b.n_cols) return false;
  for (arma::uword k = 0; k < a.n_elem; ++k) {
    if (!(a(k) == b(k))) return false;
  }
  return true;
}

// Exact equality of two lists of matrices, element by element.
inline bool exactly_equal(const std::vector<arma::cx_mat>& a, const std::vector<arma::cx_mat>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (!exactly_equal(a[k], b[k])) return false;
  }
  return true;
}

// M(r, c) == conj(M(c, r)) for every r, c, compared exactly.
inline bool exactly_self_adjoint(const arma::cx_mat& m) {
  if (m.n_rows != m.n_cols) return false;
  for (arma::uword c = 0; c < m.n_cols; ++c) {
    for (arma::uword r = 0; r < m.n_rows; ++r) {
      if (!(m(r, c) == std::conj(m(c, r)))) return false;
    }
  }
  return true;
}

// Every entry exactly 0, +-1 or +-i.
inline bool entries_are_units_or_zero(const arma::cx_mat& m) {
  for (arma::uword k = 0; k < m.n_elem; ++k) {
    const double re = m(k).real(), im = m(k).imag();
    const bool zero = re == 0.0 && im == 0.0;
    const bool real_unit = (re == 1.0 || re == -1.0) && im == 0.0;
    const bool imag_unit = re == 0.0 && (im == 1.0 || im == -1.0);
    if (!(zero || real_unit || imag_unit)) return false;
  }
  return true;
}

struct GammaProducts {
  std::vector<arma::cx_mat> products;  // H-type first, then L-type
  std::vector<int> signs;              // +1 for H-type, -1 for L-type
  int num_h = 0;
};

// The odd products of the gammas of Clifford(p, q), made Hermitian, built
// directly from their definition: the p Hermitian gammas, then every Hermitian
// product of 3, 5, ... gammas (subsets in increasing bit-mask order, factors in
// increasing index order) form the H list; i times each anti-Hermitian gamma
// and i times every anti-Hermitian product form the L list.
inline GammaProducts expected_gamma_products(int p, int q) {
  const Clifford clifford(p, q);
  const std::vector<arma::cx_mat>& g = clifford.get_gamma_matrices();
  const int m = p + q;
  std::vector<arma::cx_mat> h, l;
  for (int j = 0; j < m; ++j) {
    if (j < p) {
      h.push_back(g[j]);
    } else {
      l.push_back(kImag * g[j]);
    }
  }
  for (unsigned t = 0; t < (1U << m); ++t) {
    int size = 0;
    for (int j = 0; j < m; ++j) size += static_cast<int>((t >> j) & 1U);
    if (size < 3 || size % 2 == 0) continue;
    arma::cx_mat product;
    for (int j = 0; j < m; ++j) {
      if (((t >> j) & 1U) == 0) continue;
      product = product.is_empty() ? g[j] : arma::cx_mat(product * g[j]);
    }
    if (exactly_self_adjoint(product)) {
      h.push_back(product);
    } else {
      l.push_back(kImag * product);
    }
  }
  GammaProducts result;
  result.num_h = static_cast<int>(h.size());
  result.products = h;
  result.products.insert(result.products.end(), l.begin(), l.end());
  result.signs.assign(h.size(), 1);
  result.signs.insert(result.signs.end(), l.size(), -1);
  return result;
}

// The products and signs that an operator of type (p, q) actually uses, read
// off its Dirac matrix. With N = 2, M_k = diag(1, -1) and every other matrix
// zero, X_k = M_k (x) I + s_k I (x) M_k^T = diag(1 + s_k, 1 - s_k, s_k - 1, -1 - s_k)
// and D = Gamma_k (x) X_k. Rows and columns 4a and 4a + 1 therefore hold
// (1 + s_k) Gamma_k(a, a') and (1 - s_k) Gamma_k(a, a'): exactly one of the two
// blocks is non-zero, which one gives s_k, and their sum is 2 Gamma_k.
inline GammaProducts gamma_products_of_operator(int p, int q) {
  DiracOperator dirac(p, q, 2);
  std::vector<arma::cx_mat>& mats = *dirac.get_matrices();
  const int n = dirac.get_num_matrices();
  const arma::uword d = static_cast<arma::uword>(dirac.get_gamma_dimension());
  GammaProducts result;
  for (int k = 0; k < n; ++k) {
    for (arma::cx_mat& m : mats) m.zeros();
    mats[k](0, 0) = 1.0;
    mats[k](1, 1) = -1.0;
    const arma::cx_mat dm = dirac.build_dirac_matrix();
    arma::cx_mat gamma(d, d), plus(d, d), minus(d, d);
    for (arma::uword a = 0; a < d; ++a) {
      for (arma::uword b = 0; b < d; ++b) {
        plus(a, b) = dm(4 * a, 4 * b);
        minus(a, b) = dm(4 * a + 1, 4 * b + 1);
        gamma(a, b) = (plus(a, b) + minus(a, b)) / 2.0;
      }
    }
    const bool h_type = arma::any(arma::vectorise(arma::abs(plus)) > 0.0);
    const bool l_type = arma::any(arma::vectorise(arma::abs(minus)) > 0.0);
    EXPECT_NE(h_type, l_type) << "product " << k << " of (" << p << ", " << q << ")";
    result.products.push_back(gamma);
    result.signs.push_back(h_type ? 1 : -1);
    if (h_type) ++result.num_h;
  }
  return result;
}

// An IRng whose gaussian variates are 1, 2, 3, ... times a fixed step, so a test
// can tell which draw landed where. It records every standard deviation asked
// for and fails the test on any uniform draw.
class ScriptedRng : public IRng {
 public:
  static constexpr double kStep = 0.375;

  double gaussian(double standard_deviation) override {
    deviations.push_back(standard_deviation);
    return kStep * static_cast<double>(deviations.size());
  }
  double uniform() override {
    ADD_FAILURE() << "unexpected uniform draw";
    return 0.0;
  }
  // The value of the draw with zero-based index k.
  static double value(std::size_t k) { return kStep * static_cast<double>(k + 1); }

  std::vector<double> deviations;
};

}  // namespace mvl::test
