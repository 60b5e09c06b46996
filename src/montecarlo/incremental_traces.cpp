#include "montecarlo/incremental_traces.hpp"

#include <cmath>
#include <cstring>

#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/metropolis.hpp"

namespace mvl {

namespace {

constexpr double kCliffordTraceCutoff = 1e-10;

// sum_k conj(x[k]) y[k] over `length` entries. Short vectors are the common
// case, where a library call costs more than the sum, so it is written out on
// pairs of doubles: with x = (a, b) and y = (c, e) per entry, the real part
// gathers a c + b e and the imaginary part a e - b c.
arma::cx_double conj_dot(const arma::cx_double* x, const arma::cx_double* y, arma::uword length) {
  typedef double pair __attribute__((vector_size(16)));
  pair same0 = {0.0, 0.0}, cross0 = {0.0, 0.0}, same1 = {0.0, 0.0}, cross1 = {0.0, 0.0};
  auto load = [](const arma::cx_double* z) {
    pair v;
    std::memcpy(&v, z, sizeof v);
    return v;
  };
  arma::uword k = 0;
  for (; k + 1 < length; k += 2) {
    const pair x0 = load(x + k), y0 = load(y + k), x1 = load(x + k + 1), y1 = load(y + k + 1);
    same0 += x0 * y0;
    cross0 += x0 * __builtin_shuffle(y0, (__attribute__((vector_size(16))) long){1, 0});
    same1 += x1 * y1;
    cross1 += x1 * __builtin_shuffle(y1, (__attribute__((vector_size(16))) long){1, 0});
  }
  if (k < length) {
    const pair x0 = load(x + k), y0 = load(y + k);
    same0 += x0 * y0;
    cross0 += x0 * __builtin_shuffle(y0, (__attribute__((vector_size(16))) long){1, 0});
  }
  const pair same = same0 + same1, cross = cross0 + cross1;
  return {same[0] + same[1], cross[0] - cross[1]};
}

// sum_k conj(x(k, x_col)) y(k, y_col).
arma::cx_double column_dot(const arma::cx_mat& x, arma::uword x_col, const arma::cx_mat& y, arma::uword y_col) {
  return conj_dot(x.colptr(x_col), y.colptr(y_col), x.n_rows);
}

}  // namespace

IncrementalTraces::IncrementalTraces(IDiracOperator& dirac)
    : matrices(*dirac.get_matrices()), signs(*dirac.get_signs()), n(dirac.get_num_matrices()),
      matrix_dimension(dirac.get_matrix_dimension()), gamma_dimension(dirac.get_gamma_dimension()) {
  const std::vector<arma::cx_double>& traces = *dirac.get_clifford_traces();
  const std::size_t un = static_cast<std::size_t>(n);
  auto clifford_trace = [&](int k1, int k2, int k3, int k4) {
    return traces[((static_cast<std::size_t>(k1) * un + k2) * un + k3) * un + k4];
  };
  tau.resize(un * un);
  triples_of.resize(un);
  for (int m = 0; m < n; ++m) {
    for (int t = 0; t < n; ++t) tau[static_cast<std::size_t>(t) * un + m] = clifford_trace(t, m, t, m).real();
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        for (int c = 0; c <= a; ++c) {
          const arma::cx_double t = clifford_trace(c, b, a, m);
          if (!(std::abs(t.real()) > kCliffordTraceCutoff || std::abs(t.imag()) > kCliffordTraceCutoff)) continue;
          const int sm = signs[m], sa = signs[a], sb = signs[b], sc = signs[c];
          triples_of[m].push_back({a, b, c, t, c != a ? 2.0 : 1.0, double(sm * sa * sb * sc), double(sm * sb * sc),
                                   double(sm * sa * sc), double(sm * sa * sb), double(sa * sb * sc),
                                   double(sm * sa + sb * sc), double(sm * sb + sa * sc), double(sm * sc + sa * sb),
                                   double(sa), double(sb), double(sc)});
        }
      }
    }
  }
  products.resize(un * un);
  product_traces.resize(un * un);
  matrix_traces.resize(un);
  refresh();
}

void IncrementalTraces::refresh_product(int x, int y) {
  arma::cx_mat& p = product(x, y);
  p = matrices[x] * matrices[y];
  product_traces[static_cast<std::size_t>(x) * n + y] = std::real(arma::trace(p));
}

void IncrementalTraces::refresh() {
  for (int x = 0; x < n; ++x) {
    matrix_traces[x] = std::real(arma::trace(matrices[x]));
    for (int y = 0; y < n; ++y) refresh_product(x, y);
  }
}

double IncrementalTraces::delta_trace_d2(const Proposal& proposal) const {
  const double n_side = matrix_dimension;
  const double d = gamma_dimension;
  const arma::cx_mat& mm = matrices[proposal.m];
  const int i = proposal.i, j = proposal.j;
  const double re = proposal.dz.real(), im = proposal.dz.imag();
  if (i != j) return (4.0 * d * n_side) * (2.0 * std::real(proposal.dz * mm.at(j, i)) + (re * re + im * im));
  const double s_m = signs[proposal.m];
  return (8.0 * d * re) * (s_m * (re + matrix_traces[proposal.m]) + n_side * (re + std::real(mm.at(i, i))));
}

// The terms are those of delta_trace_d4 (see there for their derivation), with
// every trace and product entry read from the caches.
double IncrementalTraces::delta_trace_d4(const Proposal& proposal) const {
  const int m = proposal.m, i = proposal.i, j = proposal.j;
  const arma::cx_double dz = proposal.dz;
  const double re = dz.real(), im = dz.imag();
  const double n_side = matrix_dimension;
  const double d = gamma_dimension;
  const bool diagonal = i == j;
  const int sm = signs[m];
  const arma::uword ui = static_cast<arma::uword>(i), uj = static_cast<arma::uword>(j);

  // p(X) = Tr(delta X) (over 2 re on the diagonal) from the entries (j, i), (i, j).
  auto pairing = [&](arma::cx_double x_ji, arma::cx_double x_ij) {
    return diagonal ? x_ji : dz * x_ji + std::conj(dz) * x_ij;
  };
  auto p_of = [&](const arma::cx_mat& x) { return pairing(x.at(uj, ui), x.at(ui, uj)); };
  auto r_of = [&](const arma::cx_mat& x) {
    return diagonal ? std::real(x.at(ui, ui)) : 2.0 * std::real(dz * x.at(uj, ui));
  };

  double first = 0.0;
  for (const Triple& triple : triples_of[m]) {
    const int a = triple.a, b = triple.b, c = triple.c;
    const arma::cx_mat& m_c = matrices[c];
    const arma::cx_mat& p2 = product(b, a);
    // Entries of M_c M_b M_a = M_c P2, with M_c(r, k) = conj(M_c(k, r)).
    const arma::cx_double p4_ji = column_dot(m_c, uj, p2, ui);
    const arma::cx_double q4 = diagonal ? p4_ji : pairing(p4_ji, column_dot(m_c, ui, p2, uj));
    const arma::cx_double q1 = p_of(product(c, b)), q2 = p_of(p2), q3 = p_of(product(c, a));
    arma::cx_double sigma = n_side * (q4 + triple.s_mabc * std::conj(q4)) +
                            matrix_traces[a] * (triple.s_a * q1 + triple.s_mbc * std::conj(q1)) +
                            matrix_traces[b] * (triple.s_b * q3 + triple.s_mac * std::conj(q3)) +
                            matrix_traces[c] * (triple.s_c * q2 + triple.s_mab * std::conj(q2));
    sigma += r_of(matrices[a]) * triple.r_a * product_trace(c, b) + r_of(m_c) * triple.r_c * product_trace(b, a) +
             r_of(matrices[b]) * triple.r_b * product_trace(c, a);
    if (diagonal) {
      // Tr(M_c M_b M_a) = sum_kl (M_c M_b)(k, l) conj(M_a(k, l)).
      const arma::cx_mat& m_a = matrices[a];
      const arma::cx_double tr_p4 = conj_dot(m_a.memptr(), product(c, b).memptr(), m_a.n_elem);
      sigma += static_cast<double>(sm) * tr_p4 + triple.s_abc * std::conj(tr_p4);
    }
    double contribution = std::real(triple.clifford_trace * sigma) * triple.weight;
    if (diagonal) contribution *= 2.0 * re;
    first += contribution;
  }

  double second = 0.0;
  for (int t = 0; t < n; ++t) {
    const arma::cx_mat& mt = matrices[t];
    const arma::cx_mat& q = product(t, t);
    const double tau_t = tau[static_cast<std::size_t>(t) * n + m];
    const double a = std::real(mt.at(ui, ui));
    const double st = signs[t];
    const double st_sm = signs[t] * sm;
    const double tr_mt = matrix_traces[t];
    const double tr_q = product_trace(t, t);
    if (!diagonal) {
      const double qq = re * re + im * im;
      const double b = std::real(mt.at(uj, uj));
      const arma::cx_double mt_ji = mt.at(uj, ui);
      const double x = std::real(dz * mt_ji);
      const double y = std::real(mt_ji * mt_ji * dz * dz);
      second += 2.0 * d *
                    (qq * (4.0 * st * tr_mt * (a + b) +
                           2.0 * n_side * (std::real(q.at(ui, ui)) + std::real(q.at(uj, uj))) + 4.0 * tr_q) +
                     16.0 * st_sm * x * x) +
                tau_t * (qq * (4.0 * tr_q + 4.0 * st * tr_mt * (a + b)) + 4.0 * n_side * (qq * a * b + y) +
                         16.0 * st_sm * x * x);
    } else {
      const double qii = std::real(q.at(ui, ui));
      second += 8.0 * d * re * re *
                    (4.0 * sm * qii + 2.0 * n_side * qii + 4.0 * st * tr_mt * a + 4.0 * st_sm * a * a + 2.0 * tr_q) +
                4.0 * re * re * tau_t *
                    (4.0 * sm * qii + 2.0 * n_side * a * a + 4.0 * st * tr_mt * a + 4.0 * st_sm * a * a + 2.0 * tr_q);
    }
  }

  const arma::cx_mat& mm = matrices[m];
  double third, fourth;
  if (!diagonal) {
    const double qq = re * re + im * im;
    third = 4.0 * d * (n_side + 6.0) * qq * std::real(mm.at(uj, ui) * dz);
    fourth = 4.0 * d * qq * qq * (n_side + 6.0);
  } else {
    const double c = 2.0 * re;
    third = 2.0 * d * c * c * c * ((3.0 * sm + n_side + 3.0) * std::real(mm.at(ui, ui)) + sm * matrix_traces[m]);
    fourth = 32.0 * d * re * re * re * re * (4.0 * sm + n_side + 3.0);
  }
  return ((2.0 * second + 4.0 * first) + 4.0 * third) + fourth;
}

// With delta = dz E_ij + conj(dz) E_ji (or 2 re E_ii), M_x M_m gains M_x delta
// in columns i and j, and M_m M_y gains delta M_y in rows i and j; M_m M_m
// gains both, M_old delta + delta M_new.
void IncrementalTraces::accept(const Proposal& proposal) {
  const int m = proposal.m;
  const arma::uword ui = static_cast<arma::uword>(proposal.i), uj = static_cast<arma::uword>(proposal.j);
  const bool diagonal = ui == uj;
  const arma::cx_double dz = proposal.dz;
  const arma::cx_double diagonal_step(2.0 * dz.real(), 0.0);

  for (int x = 0; x < n; ++x) {
    arma::cx_mat& p = product(x, m);
    const arma::cx_mat& mx = matrices[x];
    if (diagonal) {
      p.col(ui) += diagonal_step * mx.col(ui);
    } else {
      p.col(uj) += dz * mx.col(ui);
      p.col(ui) += std::conj(dz) * mx.col(uj);
    }
  }
  apply_proposal(matrices[m], proposal);
  for (int y = 0; y < n; ++y) {
    arma::cx_mat& p = product(m, y);
    const arma::cx_mat& my = matrices[y];
    if (diagonal) {
      p.row(ui) += diagonal_step * my.row(ui);
    } else {
      p.row(ui) += dz * my.row(uj);
      p.row(uj) += std::conj(dz) * my.row(ui);
    }
  }

  matrix_traces[m] = std::real(arma::trace(matrices[m]));
  for (int k = 0; k < n; ++k) {
    product_traces[static_cast<std::size_t>(k) * n + m] = std::real(arma::trace(product(k, m)));
    product_traces[static_cast<std::size_t>(m) * n + k] = std::real(arma::trace(product(m, k)));
  }
}

}  // namespace mvl
