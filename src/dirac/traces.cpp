#include <cmath>

#include "common/memory_budget.hpp"
#include "dirac/dirac_operator.hpp"

// Closed formulas for Tr D^2 and Tr D^4. With X_k = M_k (x) I + s_k I (x) M_k^T,
// Tr(X_a X_b ...) factorises into traces of products of the N x N matrices, and
// the d x d parts reduce to the table of four-fold Clifford traces. Only the
// real part tr = Re Tr enters, except where noted.

namespace mvl {

namespace {

constexpr double kCliffordTraceCutoff = 1e-10;

double tr(const arma::cx_mat& m) { return std::real(arma::trace(m)); }

// Re Tr(x y) and Im Tr(x y) without forming the product.
double tr_product(const arma::cx_mat& x, const arma::cx_mat& y) { return std::real(arma::trace(x * y)); }
double im_tr_product(const arma::cx_mat& x, const arma::cx_mat& y) { return std::imag(arma::trace(x * y)); }

}  // namespace

// Tr D^2 = 2d sum_k (N tr(M_k^2) + s_k (tr M_k)^2).
double DiracOperator::trace_d2() const {
  const double n_side = dim;
  double acc = 0.0;
  for (int k = 0; k < num_matrices; ++k) {
    const arma::cx_mat& m = (*matrices)[k];
    const double t = tr(m);
    const double u = tr_product(m, m);
    acc += (static_cast<double>((*signs)[k]) * t) * t + n_side * u;
  }
  const double d = gamma_dimension;
  return (d + d) * acc;
}

// Tr D^4 = sum over ordered quadruples (a, b, e, f) of
// Tr(G_a G_b G_e G_f) Tr(X_a X_b X_e X_f). Quadruples with exactly three
// distinct indices vanish (Tr(G_b G_e) = 0 for b != e); the rest fall into
// four distinct indices, pairs {a, b} and singles. For four distinct indices the
// four rotations of an order give equal terms and the reversal the conjugate,
// so three orders per set suffice: Q(P, R, U, V) = Re(c Tr(X_P X_R X_U X_V)).
double DiracOperator::trace_d4() const {
  const int n = num_matrices;
  if (n <= 0) return 0.0;
  const std::vector<arma::cx_mat>& mats = *matrices;
  const std::vector<int>& s = *signs;
  const std::vector<arma::cx_double>& traces = *clifford_traces;
  const double n_side = dim;
  const double two_d = 2.0 * gamma_dimension;
  const std::size_t un = static_cast<std::size_t>(n);
  auto clifford_trace = [&](int i, int j, int k, int l) {
    return traces[((static_cast<std::size_t>(i) * un + j) * un + k) * un + l];
  };

  // Every product M_x M_y, formed once: the orders below use six of them each
  // and would otherwise form them again and again.
  require_allocatable(static_cast<long double>(un) * un * dim * dim * sizeof(arma::cx_double));
  std::vector<arma::cx_mat> pair_products(un * un);
  for (std::size_t x = 0; x < un; ++x) {
    for (std::size_t y = 0; y < un; ++y) pair_products[x * un + y] = mats[x] * mats[y];
  }
  auto product = [&](int x, int y) -> const arma::cx_mat& { return pair_products[static_cast<std::size_t>(x) * un + y]; };

  auto quadruple = [&](int ip, int ir, int iu, int iv) -> double {
    const arma::cx_mat& a = mats[ip];
    const arma::cx_mat& b = mats[ir];
    const arma::cx_mat& e = mats[iu];
    const arma::cx_mat& f = mats[iv];
    const double sp = s[ip], sr = s[ir], su = s[iu], sv = s[iv];
    const arma::cx_double c = clifford_trace(ip, ir, iu, iv);
    const arma::cx_mat& ab = product(ip, ir);
    const arma::cx_mat& ae = product(ip, iu);
    const arma::cx_mat& be = product(ir, iu);
    const arma::cx_mat& ef = product(iu, iv);
    if (s[ip] * s[ir] * s[iu] * s[iv] < 0) {
      // Odd number of L-type factors: only Im c contributes.
      if (!(std::abs(c.imag()) > kCliffordTraceCutoff)) return 0.0;
      return (c.imag() * (-2.0)) *
             (((((sp * tr(a)) * im_tr_product(be, f) + n_side * im_tr_product(ab, ef)) +
                (sr * tr(b)) * im_tr_product(ae, f)) +
               (su * tr(e)) * im_tr_product(ab, f)) +
              (sv * tr(f)) * im_tr_product(ab, e));
    }
    if (!(std::abs(c.real()) > kCliffordTraceCutoff)) return 0.0;
    const arma::cx_mat& af = product(ip, iv);
    const arma::cx_mat& bf = product(ir, iv);
    const double sum = (sp * tr(a)) * tr_product(be, f) + n_side * tr_product(ab, ef) +
                       (sr * tr(b)) * tr_product(ae, f) + (su * tr(e)) * tr_product(ab, f) +
                       (sv * tr(f)) * tr_product(ab, e) + (static_cast<double>(s[ir] * s[ip]) * tr(ab)) * tr(ef) +
                       (static_cast<double>(s[ip] * s[iu]) * tr(ae)) * tr(bf) +
                       (static_cast<double>(s[ip] * s[iv]) * tr(af)) * tr(be);
    return sum * (c.real() + c.real());
  };

  double acc = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      for (int k = j + 1; k < n; ++k) {
        for (int l = k + 1; l < n; ++l) {
          acc += ((quadruple(i, j, k, l) + quadruple(i, j, l, k)) + quadruple(i, k, j, l)) * 8.0;
        }
      }
    }
  }

  // Pairs: d (4 Tr(X_a^2 X_b^2) + 2 eps_ab Tr(X_a X_b X_a X_b)), eps_ab = +1 when
  // G_a and G_b commute and -1 when they anticommute.
  for (int ia = 0; ia < n; ++ia) {
    for (int ib = ia + 1; ib < n; ++ib) {
      const arma::cx_mat& a = mats[ia];
      const arma::cx_mat& b = mats[ib];
      const arma::cx_mat &a2 = product(ia, ia), &b2 = product(ib, ib), &ab = product(ia, ib);
      const double alpha = tr_product(a2, b2), beta = tr_product(ab, ab);
      const double mu = tr_product(ab, b), nu = tr_product(a2, b);
      const double u_a = tr(a2), u_b = tr(b2), w = tr(ab), t_a = tr(a), t_b = tr(b);
      const double x = clifford_trace(ia, ib, ia, ib).real();
      double v, kappa;
      if (0 > x) {
        v = (((alpha + alpha) - beta) * n_side + ((2 * s[ia]) * t_a) * mu) + ((2 * s[ib]) * t_b) * nu + u_b * u_a;
        kappa = 2 * s[ia] * s[ib];
      } else {
        v = (((alpha + alpha) + beta) * n_side + ((6 * s[ia]) * t_a) * mu) + ((6 * s[ib]) * t_b) * nu +
            (u_a * 3.0) * u_b;
        kappa = 6 * s[ia] * s[ib];
      }
      const double g = (v + (kappa * w) * w) * two_d;
      acc += g + g;
    }
  }

  // Singles: d Tr X_j^4 = 2d (N tr M^4 + 4 s tr M tr M^3 + 3 (tr M^2)^2).
  for (int j = 0; j < n; ++j) {
    const arma::cx_mat& a = mats[j];
    const arma::cx_mat& a2 = product(j, j);
    const arma::cx_mat a3 = a2 * a;
    const double t2 = tr(a2);
    acc += two_d * ((((4 * s[j]) * tr(a)) * tr(a3) + n_side * tr_product(a3, a)) + (t2 * 3.0) * t2);
  }
  return acc;
}

}  // namespace mvl
