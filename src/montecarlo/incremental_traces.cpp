#include "montecarlo/incremental_traces.hpp"

#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/memory_budget.hpp"
#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/delta_terms.hpp"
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

// The pairing dz X(j, i) + conj(dz) X(i, j) of X = C P for Hermitian C, with
// X(r, s) = sum_k conj(C(k, r)) P(k, s): both dot products in one pass, each
// over pairs of doubles as in conj_dot.
inline arma::cx_double pairing_of_product(const arma::cx_mat& c, const arma::cx_mat& p, arma::uword i, arma::uword j,
                                          arma::cx_double dz) {
  typedef double pair __attribute__((vector_size(16)));
  typedef long swap_mask __attribute__((vector_size(16)));
  const swap_mask swap = {1, 0};
  auto load = [](const arma::cx_double* z) {
    pair v;
    std::memcpy(&v, z, sizeof v);
    return v;
  };
  const arma::cx_double* c_j = c.colptr(j);
  const arma::cx_double* c_i = c.colptr(i);
  const arma::cx_double* p_i = p.colptr(i);
  const arma::cx_double* p_j = p.colptr(j);
  pair same_ji = {0.0, 0.0}, cross_ji = {0.0, 0.0}, same_ij = {0.0, 0.0}, cross_ij = {0.0, 0.0};
  for (arma::uword k = 0; k < c.n_rows; ++k) {
    const pair x0 = load(c_j + k), y0 = load(p_i + k), x1 = load(c_i + k), y1 = load(p_j + k);
    same_ji += x0 * y0;
    cross_ji += x0 * __builtin_shuffle(y0, swap);
    same_ij += x1 * y1;
    cross_ij += x1 * __builtin_shuffle(y1, swap);
  }
  const arma::cx_double x_ji(same_ji[0] + same_ji[1], cross_ji[0] - cross_ji[1]);
  const arma::cx_double x_ij(same_ij[0] + same_ij[1], cross_ij[0] - cross_ij[1]);
  return dz * x_ji + std::conj(dz) * x_ij;
}

#if defined(__x86_64__)
// The same pass with both dot products side by side in 256-bit registers on
// processors with AVX. Every lane sees the same operations in the same order
// as above (no fused multiply-add), so the two give identical results.
__attribute__((target("avx"))) arma::cx_double pairing_of_product_avx(const arma::cx_mat& c, const arma::cx_mat& p,
                                                                      arma::uword i, arma::uword j,
                                                                      arma::cx_double dz) {
  const double* c_j = reinterpret_cast<const double*>(c.colptr(j));
  const double* c_i = reinterpret_cast<const double*>(c.colptr(i));
  const double* p_i = reinterpret_cast<const double*>(p.colptr(i));
  const double* p_j = reinterpret_cast<const double*>(p.colptr(j));
  __m256d same = _mm256_setzero_pd(), cross = _mm256_setzero_pd();
  for (arma::uword k = 0; k < 2 * c.n_rows; k += 2) {
    const __m256d x = _mm256_set_m128d(_mm_loadu_pd(c_i + k), _mm_loadu_pd(c_j + k));
    const __m256d y = _mm256_set_m128d(_mm_loadu_pd(p_j + k), _mm_loadu_pd(p_i + k));
    same = _mm256_add_pd(same, _mm256_mul_pd(x, y));
    cross = _mm256_add_pd(cross, _mm256_mul_pd(x, _mm256_permute_pd(y, 0x5)));
  }
  alignas(32) double s[4], r[4];
  _mm256_store_pd(s, same);
  _mm256_store_pd(r, cross);
  const arma::cx_double x_ji(s[0] + s[1], r[0] - r[1]);
  const arma::cx_double x_ij(s[2] + s[3], r[2] - r[3]);
  return dz * x_ji + std::conj(dz) * x_ij;
}

const bool kHasAvx = __builtin_cpu_supports("avx");
#endif

// The pairing of M_c M_b M_a, by the widest pass the processor offers.
inline arma::cx_double pairing_of_triple(const arma::cx_mat& c, const arma::cx_mat& p, arma::uword i, arma::uword j,
                                         arma::cx_double dz) {
#if defined(__x86_64__)
  if (kHasAvx) return pairing_of_product_avx(c, p, i, j, dz);
#endif
  return pairing_of_product(c, p, i, j, dz);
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
          const double weight = c != a ? 2.0 : 1.0;
          const double tr = t.real() * weight, ti = t.imag() * weight;
          auto re_coefficient = [&](int sigma, int k) { return (sigma + k) * tr; };
          auto im_coefficient = [&](int sigma, int k) { return -(sigma - k) * ti; };
          const int k_abc = sm * sa * sb * sc, k_bc = sm * sb * sc, k_ac = sm * sa * sc, k_ab = sm * sa * sb;
          triples_of[m].push_back({a, b, c, re_coefficient(1, k_abc), im_coefficient(1, k_abc),
                                   re_coefficient(sa, k_bc), im_coefficient(sa, k_bc), re_coefficient(sb, k_ac),
                                   im_coefficient(sb, k_ac), re_coefficient(sc, k_ab), im_coefficient(sc, k_ab),
                                   re_coefficient(sm, sa * sb * sc), im_coefficient(sm, sa * sb * sc),
                                   tr * (sm * sa + sb * sc), tr * (sm * sb + sa * sc), tr * (sm * sc + sa * sb)});
        }
      }
    }
  }
  // n^2 products of side N and n^3 triple traces.
  const long double side = matrix_dimension;
  require_allocatable((static_cast<long double>(un) * un * side * side + static_cast<long double>(un) * un * un) *
                      sizeof(arma::cx_double));
  products.resize(un * un);
  product_traces.resize(un * un);
  product_pairings.resize(un * un);
  matrix_pairings.resize(un);
  triple_traces.resize(un * un * un);
  matrix_traces.resize(un);
  refresh();
}

void IncrementalTraces::refresh_product(int x, int y) {
  arma::cx_mat& p = product(x, y);
  p = matrices[x] * matrices[y];
  product_traces[static_cast<std::size_t>(x) * n + y] = std::real(arma::trace(p));
}

void IncrementalTraces::refresh() {
  pairings_valid = false;
  for (int x = 0; x < n; ++x) {
    matrix_traces[x] = std::real(arma::trace(matrices[x]));
    for (int y = 0; y < n; ++y) refresh_product(x, y);
  }
  // Tr(M_c M_b M_a) = sum_kl (M_c M_b)(k, l) conj(M_a(k, l)) for Hermitian M_a.
  for (int c = 0; c < n; ++c) {
    for (int b = 0; b < n; ++b) {
      for (int a = 0; a < n; ++a) {
        const arma::cx_mat& m_a = matrices[a];
        triple_traces[triple_index(c, b, a)] = conj_dot(m_a.memptr(), product(c, b).memptr(), m_a.n_elem);
      }
    }
  }
}

// (M + delta) replaces M = M_m at the places where m occurs in (c, b, a).
// With t(x, y) = Tr(delta M_x M_y), read from the pairing table of the
// proposal, Tr(delta A delta) = Tr(delta^2 A) = |dz|^2 (A(i, i) + A(j, j))
// (or (2 re)^2 A(i, i) on the diagonal), and Tr(delta^3) = 0 (or (2 re)^3):
//   one place:    t of the other two in cyclic order;
//   two places:   t(m, x) + t(x, m) + Tr(delta^2 M_x), x the third index;
//   three places: 3 t(m, m) + 3 Tr(delta^2 M_m) + Tr(delta^3).
void IncrementalTraces::update_triple_traces(const Proposal& proposal) {
  tabulate_pairings(proposal);
  const int m = proposal.m;
  const arma::uword ui = static_cast<arma::uword>(proposal.i), uj = static_cast<arma::uword>(proposal.j);
  const bool diagonal = ui == uj;
  const double step = 2.0 * proposal.dz.real();
  // The table holds Tr(delta X) / (2 re) on the diagonal.
  const double scale = diagonal ? step : 1.0;
  auto t = [&](int x, int y) { return scale * product_pairings[static_cast<std::size_t>(x) * n + y]; };
  auto tr_delta_squared = [&](int x) {
    const arma::cx_mat& a = matrices[x];
    return diagonal ? step * step * a.at(ui, ui) : std::norm(proposal.dz) * (a.at(ui, ui) + a.at(uj, uj));
  };
  for (int u = 0; u < n; ++u) {
    if (u == m) continue;
    for (int v = 0; v < n; ++v) {
      if (v == m) continue;
      triple_traces[triple_index(m, u, v)] += t(u, v);
      triple_traces[triple_index(u, m, v)] += t(v, u);
      triple_traces[triple_index(u, v, m)] += t(u, v);
    }
    const arma::cx_double pair = t(m, u) + t(u, m) + tr_delta_squared(u);
    triple_traces[triple_index(m, m, u)] += pair;
    triple_traces[triple_index(m, u, m)] += pair;
    triple_traces[triple_index(u, m, m)] += pair;
  }
  const double cube = diagonal ? step * step * step : 0.0;
  triple_traces[triple_index(m, m, m)] += 3.0 * t(m, m) + 3.0 * tr_delta_squared(m) + cube;
}

// p(X) = Tr(delta X) (over 2 re on the diagonal) from the entries (j, i) and
// (i, j) of X, for every cached product; r(X) = Re p(X) for every M_x.
void IncrementalTraces::tabulate_pairings(const Proposal& proposal) const {
  if (pairings_valid && proposal.m == tabulated.m && proposal.i == tabulated.i && proposal.j == tabulated.j &&
      proposal.dz == tabulated.dz) {
    return;
  }
  const arma::uword ui = static_cast<arma::uword>(proposal.i), uj = static_cast<arma::uword>(proposal.j);
  const arma::uword side = static_cast<arma::uword>(matrix_dimension);
  const arma::uword at_ii = ui + ui * side, at_ji = uj + ui * side, at_ij = ui + uj * side;
  const bool diagonal = ui == uj;
  const double u = proposal.dz.real(), v = proposal.dz.imag();
  for (int x = 0; x < n; ++x) {
    const arma::cx_double* mx = matrices[x].memptr();
    matrix_pairings[x] = diagonal ? mx[at_ii].real() : 2.0 * (u * mx[at_ji].real() - v * mx[at_ji].imag());
    arma::cx_double* row = product_pairings.data() + static_cast<std::size_t>(x) * n;
    for (int y = 0; y < n; ++y) {
      const arma::cx_double* p = product(x, y).memptr();
      if (diagonal) {
        row[y] = p[at_ii];
        continue;
      }
      // dz a + conj(dz) b for a = P(j, i), b = P(i, j).
      const arma::cx_double a = p[at_ji], b = p[at_ij];
      row[y] = arma::cx_double(u * (a.real() + b.real()) + v * (b.imag() - a.imag()),
                               u * (a.imag() + b.imag()) + v * (a.real() - b.real()));
    }
  }
  tabulated = proposal;
  pairings_valid = true;
}

double IncrementalTraces::delta_trace_d2(const Proposal& proposal) const {
  const int m = proposal.m, i = proposal.i, j = proposal.j;
  const arma::cx_mat& mm = matrices[m];
  const delta_terms::Scalars scalars =
      delta_terms::scalars(i, j, proposal.dz, gamma_dimension, matrix_dimension, signs[m]);
  return delta_terms::trace_d2_change(scalars, mm.at(j, i), std::real(mm.at(i, i)), matrix_traces[m]);
}

// The terms are those of delta_trace_d4 (see there for their derivation), with
// every trace and product entry read from the caches.
double IncrementalTraces::delta_trace_d4(const Proposal& proposal) const {
  const int m = proposal.m, i = proposal.i, j = proposal.j;
  const arma::cx_double dz = proposal.dz;
  const double re = dz.real();
  const double n_side = matrix_dimension;
  const bool diagonal = i == j;
  const int sm = signs[m];
  const arma::uword ui = static_cast<arma::uword>(i), uj = static_cast<arma::uword>(j);

  tabulate_pairings(proposal);
  auto weigh = [](double re_weight, double im_weight, arma::cx_double x) {
    return re_weight * x.real() + im_weight * x.imag();
  };
  auto pairing = [&](int x, int y) { return product_pairings[static_cast<std::size_t>(x) * n + y]; };

  double first = 0.0;
  for (const Triple& triple : triples_of[m]) {
    const int a = triple.a, b = triple.b, c = triple.c;
    double contribution = matrix_traces[a] * weigh(triple.re_cb, triple.im_cb, pairing(c, b)) +
                          matrix_traces[b] * weigh(triple.re_ca, triple.im_ca, pairing(c, a)) +
                          matrix_traces[c] * weigh(triple.re_ba, triple.im_ba, pairing(b, a)) +
                          matrix_pairings[a] * triple.r_a * product_trace(c, b) +
                          matrix_pairings[b] * triple.r_b * product_trace(c, a) +
                          matrix_pairings[c] * triple.r_c * product_trace(b, a);
    if (triple.re_abc != 0.0 || triple.im_abc != 0.0) {
      // p(M_c M_b M_a), from M_c and the cached M_b M_a.
      const arma::cx_double q = diagonal ? conj_dot(matrices[c].colptr(ui), product(b, a).colptr(ui), matrices[c].n_rows)
                                         : pairing_of_triple(matrices[c], product(b, a), ui, uj, dz);
      contribution += n_side * weigh(triple.re_abc, triple.im_abc, q);
    }
    if (diagonal) {
      if (triple.re_tr != 0.0 || triple.im_tr != 0.0) {
        contribution += weigh(triple.re_tr, triple.im_tr, triple_traces[triple_index(c, b, a)]);
      }
      contribution *= 2.0 * re;
    }
    first += contribution;
  }

  const delta_terms::Scalars scalars = delta_terms::scalars(i, j, dz, gamma_dimension, matrix_dimension, sm);
  double second = 0.0;
  for (int t = 0; t < n; ++t) {
    const arma::cx_mat& mt = matrices[t];
    const arma::cx_mat& q = product(t, t);
    second += delta_terms::second_order_term(scalars, tau[static_cast<std::size_t>(t) * n + m], signs[t],
                                             matrix_traces[t], product_trace(t, t), mt.at(uj, ui),
                                             std::real(mt.at(ui, ui)), std::real(mt.at(uj, uj)),
                                             std::real(q.at(ui, ui)), std::real(q.at(uj, uj)));
  }
  const arma::cx_mat& mm = matrices[m];
  return delta_terms::trace_d4_change(scalars, first, second, mm.at(uj, ui), std::real(mm.at(ui, ui)),
                                      matrix_traces[m]);
}

// With delta = dz E_ij + conj(dz) E_ji (or 2 re E_ii), M_x M_m gains M_x delta
// in columns i and j, and M_m M_y gains delta M_y in rows i and j; M_m M_m
// gains both, M_old delta + delta M_new.
void IncrementalTraces::accept(const Proposal& proposal) {
  const int m = proposal.m;
  const arma::uword ui = static_cast<arma::uword>(proposal.i), uj = static_cast<arma::uword>(proposal.j);
  const arma::uword side = static_cast<arma::uword>(matrix_dimension);
  const bool diagonal = ui == uj;
  const arma::cx_double dz = diagonal ? arma::cx_double(2.0 * proposal.dz.real(), 0.0) : proposal.dz;
  const arma::cx_double dz_conj = std::conj(dz);
  update_triple_traces(proposal);
  pairings_valid = false;

  // Columns: (M_x delta)(:, j) = dz M_x(:, i) and (M_x delta)(:, i) = conj(dz) M_x(:, j).
  for (int x = 0; x < n; ++x) {
    arma::cx_mat& p = product(x, m);
    const arma::cx_mat& mx = matrices[x];
    arma::cx_double* p_j = p.colptr(uj);
    const arma::cx_double* x_i = mx.colptr(ui);
    for (arma::uword k = 0; k < side; ++k) p_j[k] += dz * x_i[k];
    if (diagonal) continue;
    arma::cx_double* p_i = p.colptr(ui);
    const arma::cx_double* x_j = mx.colptr(uj);
    for (arma::uword k = 0; k < side; ++k) p_i[k] += dz_conj * x_j[k];
  }
  apply_proposal(matrices[m], proposal);
  // Rows: (delta M_y)(i, :) = dz M_y(j, :) and (delta M_y)(j, :) = conj(dz) M_y(i, :);
  // M_y(r, :) is the conjugate of column r of the Hermitian M_y.
  for (int y = 0; y < n; ++y) {
    arma::cx_mat& p = product(m, y);
    const arma::cx_mat& my = matrices[y];
    const arma::cx_double* y_j = my.colptr(uj);
    for (arma::uword k = 0; k < side; ++k) p.at(ui, k) += dz * std::conj(y_j[k]);
    if (diagonal) continue;
    const arma::cx_double* y_i = my.colptr(ui);
    for (arma::uword k = 0; k < side; ++k) p.at(uj, k) += dz_conj * std::conj(y_i[k]);
  }

  auto real_trace = [side](const arma::cx_mat& x) {
    double sum = 0.0;
    for (arma::uword k = 0; k < side; ++k) sum += x.at(k, k).real();
    return sum;
  };
  matrix_traces[m] = real_trace(matrices[m]);
  for (int k = 0; k < n; ++k) {
    product_traces[static_cast<std::size_t>(k) * n + m] = real_trace(product(k, m));
    product_traces[static_cast<std::size_t>(m) * n + k] = real_trace(product(m, k));
  }
}

}  // namespace mvl
