#pragma once

#include <armadillo>
#include <cmath>

// The parts of Delta Tr D^2 and Delta Tr D^4 that read only a few entries and
// traces: shared by delta_trace_d2/d4 and the sampler's cached pricing, which
// differ only in where these numbers come from.
namespace mvl::delta_terms {

// The proposal and the operator's sizes, as the formulas use them.
struct Scalars {
  bool diagonal;
  arma::cx_double dz;
  double re, im;
  double d;       // gamma dimension
  double n_side;  // N
  int s_m;        // sign of the changed matrix
};

inline Scalars scalars(int i, int j, arma::cx_double dz, int gamma_dimension, int matrix_dimension, int s_m) {
  return {i == j, dz, dz.real(), dz.imag(), static_cast<double>(gamma_dimension),
          static_cast<double>(matrix_dimension), s_m};
}

// Delta Tr D^2 from tr M_m and the entries M_m(j, i), M_m(i, i); it follows
// from Tr D^2 = 2d sum_x (N tr(M_x^2) + s_x (tr M_x)^2).
inline double trace_d2_change(const Scalars& s, arma::cx_double m_ji, double m_ii, double tr_m) {
  if (!s.diagonal) return (4.0 * s.d * s.n_side) * (2.0 * std::real(s.dz * m_ji) + (s.re * s.re + s.im * s.im));
  return (8.0 * s.d * s.re) * (s.s_m * (s.re + tr_m) + s.n_side * (s.re + m_ii));
}

// The term of matrix t in the second-order sum G, where
// 2G = sum_t [4d Tr(Z_t Z_t Z_delta Z_delta) + 2 tau_t Tr(Z_t Z_delta Z_t Z_delta)],
// tau_t = Re T(t, m, t, m); it reads M_t(i, i), M_t(j, j), M_t(j, i), the
// diagonal entries (i, i), (j, j) of Q = M_t^2, tr M_t and tr Q.
inline double second_order_term(const Scalars& s, double tau, int s_t, double tr_mt, double tr_q, arma::cx_double mt_ji,
                                double a, double b, double q_ii, double q_jj) {
  const double st = s_t;
  const double st_sm = s_t * s.s_m;
  const double d = s.d, n_side = s.n_side, re = s.re, sm = s.s_m;
  if (!s.diagonal) {
    const double qq = s.re * s.re + s.im * s.im;
    const double x = std::real(s.dz * mt_ji);
    const double y = std::real(mt_ji * mt_ji * s.dz * s.dz);
    return 2.0 * d * (qq * (4.0 * st * tr_mt * (a + b) + 2.0 * n_side * (q_ii + q_jj) + 4.0 * tr_q) + 16.0 * st_sm * x * x) +
           tau * (qq * (4.0 * tr_q + 4.0 * st * tr_mt * (a + b)) + 4.0 * n_side * (qq * a * b + y) + 16.0 * st_sm * x * x);
  }
  return 8.0 * d * re * re * (4.0 * sm * q_ii + 2.0 * n_side * q_ii + 4.0 * st * tr_mt * a + 4.0 * st_sm * a * a + 2.0 * tr_q) +
         4.0 * re * re * tau *
             (4.0 * sm * q_ii + 2.0 * n_side * a * a + 4.0 * st * tr_mt * a + 4.0 * st_sm * a * a + 2.0 * tr_q);
}

// 4V + W from 4V = 4d Tr(Z_m Z_delta^3) and W = d Tr(Z_delta^4), combined with
// the first-order sum F and the second-order sum G into Delta Tr D^4.
inline double trace_d4_change(const Scalars& s, double first, double second, arma::cx_double mm_ji, double mm_ii,
                              double tr_mm) {
  const double d = s.d, n_side = s.n_side, re = s.re, sm = s.s_m;
  double third, fourth;
  if (!s.diagonal) {
    const double qq = s.re * s.re + s.im * s.im;
    third = 4.0 * d * (n_side + 6.0) * qq * std::real(mm_ji * s.dz);
    fourth = 4.0 * d * qq * qq * (n_side + 6.0);
  } else {
    const double c = 2.0 * re;
    third = 2.0 * d * c * c * c * ((3.0 * sm + n_side + 3.0) * mm_ii + sm * tr_mm);
    fourth = 32.0 * d * re * re * re * re * (4.0 * sm + n_side + 3.0);
  }
  return ((2.0 * second + 4.0 * first) + 4.0 * third) + fourth;
}

}  // namespace mvl::delta_terms
