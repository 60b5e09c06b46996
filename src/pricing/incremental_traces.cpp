#include "pricing/incremental_traces.hpp"

#include <cmath>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>

#include "common/memory_budget.hpp"
#include "dirac/dirac_operator_interface.hpp"
#include "pricing/delta_terms.hpp"

namespace mvl {

namespace {

constexpr double kCliffordTraceCutoff = 1e-10;

// sum_t value(t) in two interleaved partial sums, so that consecutive terms
// do not wait on each other's addition.
template <class Term, class Value>
double interleaved_sum(const std::vector<Term>& terms, Value value) {
  double even = 0.0, odd = 0.0;
  std::size_t t = 0;
  for (; t + 1 < terms.size(); t += 2) {
    even += value(terms[t]);
    odd += value(terms[t + 1]);
  }
  if (t < terms.size()) even += value(terms[t]);
  return even + odd;
}

}  // namespace

IncrementalTraces::IncrementalTraces(IDiracOperator& dirac)
    : matrices(dirac.get_matrices()), signs(*dirac.get_signs()), type(dirac.get_type()), n(dirac.get_num_matrices()),
      matrix_dimension(dirac.get_matrix_dimension()), gamma_dimension(dirac.get_gamma_dimension()) {
  const std::size_t un = static_cast<std::size_t>(n);
  const std::size_t side = static_cast<std::size_t>(matrix_dimension);
  padded = planar::padded_side(side);
  slot = 2 * padded;
  column_stride = (un + un * un) * slot;
  // n matrices and n^2 products in planar layout, and n^3 triple traces.
  require_allocatable(static_cast<long double>(column_stride) * side * sizeof(double) +
                      static_cast<long double>(un) * un * un * sizeof(arma::cx_double));
  store.assign(column_stride * side, 0.0);
  scaled_columns.assign(un * slot, 0.0);
  product_traces.resize(un * un);
  product_pairings.resize(un * un);
  matrix_pairings.resize(un);
  triple_traces.resize(un * un * un);
  matrix_traces.resize(un);

  const std::vector<arma::cx_double>& traces = *dirac.get_clifford_traces();
  tau.resize(un * un);
  for (int m = 0; m < n; ++m) {
    for (int t = 0; t < n; ++t) tau[pair_index(t, m)] = traces[((pair_index(t, m) * un) + t) * un + m].real();
  }
  collect_first_order_terms(traces);
  refresh();
}

// Each contributing triple (a, b, c), c <= a, of T(c, b, a, m) = t gives terms
// of the form Re(t (sigma q + k conj(q))) for signs sigma, k, which equals
// (sigma + k) Re t Re q - (sigma - k) Im t Im q; the weight 2 of c != a (the
// triple (c, b, a) is the conjugate) is folded in. Terms that read the same
// numbers are merged, and those whose coefficients cancel are dropped.
void IncrementalTraces::collect_first_order_terms(const std::vector<arma::cx_double>& clifford_traces) {
  const std::size_t un = static_cast<std::size_t>(n);
  const double n_side = matrix_dimension;
  first_order_terms.assign(un, {});
  for (int m = 0; m < n; ++m) {
    FirstOrderTerms& terms = first_order_terms[m];
    std::map<std::pair<std::pair<int, int>, int>, std::pair<double, double>> pairs;  // ((x, y), z) -> (re, im)
    std::map<std::pair<int, int>, double> traced_pairs;              // (matrix, pair) -> coefficient
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        for (int c = 0; c <= a; ++c) {
          const arma::cx_double t = clifford_traces[triple_index(c, b, a) * un + m];
          if (!(std::abs(t.real()) > kCliffordTraceCutoff || std::abs(t.imag()) > kCliffordTraceCutoff)) continue;
          const int sm = signs[m], sa = signs[a], sb = signs[b], sc = signs[c];
          const double weight = c != a ? 2.0 : 1.0;
          const double tr = t.real() * weight, ti = t.imag() * weight;
          auto re_coefficient = [&](int sigma, int k) { return (sigma + k) * tr; };
          auto im_coefficient = [&](int sigma, int k) { return -(sigma - k) * ti; };

          // tr M_z Re(t (sigma p + k conj p)) of p = p(M_x M_y); p(M_y M_x) = conj p(M_x M_y).
          auto add_pair = [&](int x, int y, int z, int sigma, int k) {
            double re = re_coefficient(sigma, k), im = im_coefficient(sigma, k);
            if (x > y) {
              std::swap(x, y);
              im = -im;
            }
            std::pair<double, double>& sum = pairs[{{x, y}, z}];
            sum.first += re;
            sum.second += im;
          };
          add_pair(c, b, a, sa, sm * sb * sc);
          add_pair(c, a, b, sb, sm * sa * sc);
          add_pair(b, a, c, sc, sm * sa * sb);

          // r(M_x) Re t (s_m s_x + s_y s_z) Re tr(M_y M_z), with Re tr symmetric in y, z.
          auto add_traced_pair = [&](int x, int y, int z, int sign) {
            traced_pairs[{x, static_cast<int>(pair_index(std::min(y, z), std::max(y, z)))}] += tr * sign;
          };
          add_traced_pair(a, c, b, sm * sa + sb * sc);
          add_traced_pair(b, c, a, sm * sb + sa * sc);
          add_traced_pair(c, b, a, sm * sc + sa * sb);

          // N Re(t (p + k conj p)) of p = p(M_c M_b M_a), as Re(w p).
          const int k_abc = sm * sa * sb * sc;
          const double re_abc = n_side * re_coefficient(1, k_abc), im_abc = n_side * im_coefficient(1, k_abc);
          const arma::cx_double w(re_abc, -im_abc);
          terms.triples.add(scaled_column_offset(c), product_offset(b, a), w);
          if (c == a) {
            terms.ordered_triples.add(scaled_column_offset(c), product_offset(b, a), 2.0 * w.real());
          } else {
            terms.ordered_triples.add(scaled_column_offset(c), product_offset(b, a), w);
            terms.ordered_triples.add(scaled_column_offset(a), product_offset(b, c), std::conj(w));
          }
          // Re(t (s_m T + s_a s_b s_c conj T)) of T = Tr(M_c M_b M_a), on the diagonal.
          const double re_tr = re_coefficient(sm, sa * sb * sc), im_tr = im_coefficient(sm, sa * sb * sc);
          if (re_tr != 0.0 || im_tr != 0.0) terms.triple_traces.push_back({triple_index(c, b, a), re_tr, im_tr});
        }
      }
    }
    for (const auto& [key, sum] : pairs) {
      if (sum.first == 0.0 && sum.second == 0.0) continue;
      terms.pairs.push_back({product_offset(key.first.first, key.first.second), key.second, sum.first, sum.second});
    }
    for (const auto& [key, coefficient] : traced_pairs) {
      if (coefficient != 0.0) terms.traced_pairs.push_back({key.first, key.second, coefficient});
    }
  }
}

bool IncrementalTraces::adopt(IDiracOperator& dirac) {
  if (dirac.get_type() != type || dirac.get_matrix_dimension() != matrix_dimension) return false;
  const std::vector<arma::cx_mat>& current = *dirac.get_matrices();
  if (current.size() != static_cast<std::size_t>(n)) return false;
  for (int x = 0; x < n; ++x) {
    const arma::cx_mat& m = current[x];
    if (m.n_rows != static_cast<arma::uword>(matrix_dimension) || m.n_cols != m.n_rows) return false;
    const double* copy = store.data() + matrix_offset(x);
    for (arma::uword s = 0; s < m.n_cols; ++s) {
      for (arma::uword r = 0; r < m.n_rows; ++r) {
        const double parts[2] = {copy[column_stride * s + r], copy[column_stride * s + padded + r]};
        if (std::memcmp(parts, &m.at(r, s), sizeof(parts)) != 0) return false;
      }
    }
  }
  matrices = dirac.get_matrices();
  return true;
}

void IncrementalTraces::store_matrix(int x) {
  const arma::cx_mat& m = (*matrices)[x];
  double* target = store.data() + matrix_offset(x);
  for (arma::uword s = 0; s < m.n_cols; ++s) {
    for (arma::uword r = 0; r < m.n_rows; ++r) {
      target[column_stride * s + r] = m.at(r, s).real();
      target[column_stride * s + padded + r] = m.at(r, s).imag();
    }
  }
}

// Stores M_x M_y and its adjoint M_y M_x.
void IncrementalTraces::store_product(int x, int y, const arma::cx_mat& product) {
  double* forward = store.data() + product_offset(x, y);
  double* adjoint = store.data() + product_offset(y, x);
  for (arma::uword s = 0; s < product.n_cols; ++s) {
    for (arma::uword r = 0; r < product.n_rows; ++r) {
      const arma::cx_double z = product.at(r, s);
      forward[column_stride * s + r] = z.real();
      forward[column_stride * s + padded + r] = z.imag();
      if (x == y) continue;
      adjoint[column_stride * r + s] = z.real();
      adjoint[column_stride * r + padded + s] = -z.imag();
    }
  }
}

double IncrementalTraces::real_trace(std::size_t offset) const {
  const double* matrix = store.data() + offset;
  double sum = 0.0;
  for (std::size_t k = 0; k < static_cast<std::size_t>(matrix_dimension); ++k) sum += matrix[column_stride * k + k];
  return sum;
}

void IncrementalTraces::refresh() {
  for (int x = 0; x < n; ++x) {
    store_matrix(x);
    matrix_traces[x] = std::real(arma::trace((*matrices)[x]));
  }
  for (int x = 0; x < n; ++x) {
    for (int y = x; y < n; ++y) store_product(x, y, (*matrices)[x] * (*matrices)[y]);
  }
  for (int x = 0; x < n; ++x) {
    for (int y = 0; y < n; ++y) product_traces[pair_index(x, y)] = real_trace(product_offset(x, y));
  }
  // Tr(M_c M_b M_a) = sum_kl (M_c M_b)(k, l) conj(M_a(k, l)) for Hermitian M_a;
  // the zero padding adds nothing.
  const std::size_t side = static_cast<std::size_t>(matrix_dimension);
  for (int c = 0; c < n; ++c) {
    for (int b = 0; b < n; ++b) {
      const double* p = store.data() + product_offset(c, b);
      for (int a = 0; a < n; ++a) {
        const double* m_a = store.data() + matrix_offset(a);
        double re = 0.0, im = 0.0;
        for (std::size_t s = 0; s < side; ++s) {
          const double *p_re = p + column_stride * s, *p_im = p_re + padded;
          const double *a_re = m_a + column_stride * s, *a_im = a_re + padded;
          for (std::size_t k = 0; k < padded; ++k) {
            re += p_re[k] * a_re[k] + p_im[k] * a_im[k];
            im += p_im[k] * a_re[k] - p_re[k] * a_im[k];
          }
        }
        triple_traces[triple_index(c, b, a)] = {re, im};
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
  auto t = [&](int x, int y) {
    return scale * (x <= y ? product_pairings[pair_index(x, y)] : std::conj(product_pairings[pair_index(y, x)]));
  };
  auto tr_delta_squared = [&](int x) {
    const arma::cx_mat& a = (*matrices)[x];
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

IncrementalTraces::PairingSite IncrementalTraces::pairing_site(const Proposal& proposal) const {
  const std::size_t ui = static_cast<std::size_t>(proposal.i), uj = static_cast<std::size_t>(proposal.j);
  return {column_stride * ui + uj, column_stride * uj + ui, proposal.dz.real(), proposal.dz.imag(), ui == uj};
}

// dz a + conj(dz) b for a = X(j, i), b = X(i, j), or X(i, i) on the diagonal.
inline arma::cx_double IncrementalTraces::pairing(std::size_t offset, const PairingSite& site) const {
  const double* x = store.data() + offset;
  if (site.diagonal) return {x[site.at_ji], x[site.at_ji + padded]};
  const double a_re = x[site.at_ji], a_im = x[site.at_ji + padded], b_re = x[site.at_ij], b_im = x[site.at_ij + padded];
  const double u = site.u, v = site.v;
  return {u * (a_re + b_re) + v * (b_im - a_im), u * (a_im + b_im) + v * (a_re - b_re)};
}

// Re p(M_x) = 2 Re(dz M_x(j, i)), or M_x(i, i) on the diagonal.
double IncrementalTraces::matrix_pairing(int x, const PairingSite& site) const {
  const double* mx = store.data() + matrix_offset(x);
  return site.diagonal ? mx[site.at_ji] : 2.0 * (site.u * mx[site.at_ji] - site.v * mx[site.at_ji + padded]);
}

// The cached M_y M_x is the adjoint of M_x M_y, so its pairing is the
// conjugate: the table holds x <= y only.
void IncrementalTraces::tabulate_pairings(const Proposal& proposal) {
  const PairingSite site = pairing_site(proposal);
  for (int x = 0; x < n; ++x) {
    for (int y = x; y < n; ++y) product_pairings[pair_index(x, y)] = pairing(product_offset(x, y), site);
  }
}

double IncrementalTraces::delta_trace_d2(const Proposal& proposal) const {
  const int m = proposal.m, i = proposal.i, j = proposal.j;
  const arma::cx_mat& mm = (*matrices)[m];
  const delta_terms::Scalars scalars =
      delta_terms::scalars(i, j, proposal.dz, gamma_dimension, matrix_dimension, signs[m]);
  return delta_terms::trace_d2_change(scalars, mm.at(j, i), std::real(mm.at(i, i)), matrix_traces[m]);
}

// The terms are those of delta_trace_d4 (see there for their derivation), with
// every trace and product entry read from the caches.
double IncrementalTraces::delta_trace_d4(const Proposal& proposal) const {
  const int m = proposal.m, i = proposal.i, j = proposal.j;
  const arma::cx_double dz = proposal.dz;
  const bool diagonal = i == j;
  const arma::uword ui = static_cast<arma::uword>(i), uj = static_cast<arma::uword>(j);
  const FirstOrderTerms& terms = first_order_terms[m];

  const PairingSite site = pairing_site(proposal);
  for (int x = 0; x < n; ++x) matrix_pairings[x] = matrix_pairing(x, site);
  double first = interleaved_sum(terms.pairs, [&](const PairTerm& term) {
    const arma::cx_double q = pairing(term.product, site);
    return matrix_traces[term.trace] * (term.re * q.real() + term.im * q.imag());
  });
  first += interleaved_sum(terms.traced_pairs, [&](const TracedPairTerm& term) {
    return matrix_pairings[term.matrix] * term.coefficient * product_traces[term.pair];
  });
  // Re(w a (M_c P)(r, s)) = Re(w u^H P(:, s)) with u = conj(a) M_c(:, r):
  // a = 1 and (r, s) = (i, i) on the diagonal, a = dz and (r, s) = (j, i) off it.
  const std::size_t r = diagonal ? ui : uj;
  const arma::cx_double a = diagonal ? arma::cx_double(1.0, 0.0) : dz;
  planar::scale_columns(scaled_columns.data(), store.data() + column_stride * r, slot,
                        static_cast<std::size_t>(n), std::conj(a), padded);
  if (diagonal) {
    first += planar::weighted_real_sum(scaled_columns.data(), store.data(), terms.triples, padded, column_stride,
                                       ui);
    first += interleaved_sum(terms.triple_traces, [&](const TripleTraceTerm& term) {
      const arma::cx_double q = triple_traces[term.triple];
      return term.re * q.real() + term.im * q.imag();
    });
    first *= 2.0 * dz.real();
  } else {
    first += planar::weighted_real_sum(scaled_columns.data(), store.data(), terms.ordered_triples, padded,
                                       column_stride, ui);
  }

  const delta_terms::Scalars scalars =
      delta_terms::scalars(i, j, dz, gamma_dimension, matrix_dimension, signs[m]);
  double second = 0.0;
  for (int t = 0; t < n; ++t) {
    const arma::cx_mat& mt = (*matrices)[t];
    const std::size_t square = product_offset(t, t);
    second += delta_terms::second_order_term(scalars, tau[pair_index(t, m)], signs[t], matrix_traces[t],
                                             product_traces[pair_index(t, t)], mt.at(uj, ui),
                                             std::real(mt.at(ui, ui)), std::real(mt.at(uj, uj)),
                                             entry(square, ui, ui).real(), entry(square, uj, uj).real());
  }
  const arma::cx_mat& mm = (*matrices)[m];
  return delta_terms::trace_d4_change(scalars, first, second, mm.at(uj, ui), std::real(mm.at(ui, ui)),
                                      matrix_traces[m]);
}

// With delta = dz E_ij + conj(dz) E_ji (or 2 re E_ii), M_x M_m gains M_x delta
// in columns i and j: (M_x delta)(:, j) = dz M_x(:, i) and
// (M_x delta)(:, i) = conj(dz) M_x(:, j). M_m M_m gains M_old delta + delta M_new.
void IncrementalTraces::accept(const Proposal& proposal) {
  const int m = proposal.m;
  const std::size_t ui = static_cast<std::size_t>(proposal.i), uj = static_cast<std::size_t>(proposal.j);
  const std::size_t column = column_stride;
  const bool diagonal = ui == uj;
  const arma::cx_double dz = diagonal ? arma::cx_double(2.0 * proposal.dz.real(), 0.0) : proposal.dz;
  update_triple_traces(proposal);

  for (int x = 0; x < n; ++x) {
    double* p = store.data() + product_offset(x, m);
    const double* mx = store.data() + matrix_offset(x);
    planar::add_scaled_column(p + uj * column, mx + ui * column, dz, padded);
    if (!diagonal) planar::add_scaled_column(p + ui * column, mx + uj * column, std::conj(dz), padded);
  }
  arma::cx_mat& mm = (*matrices)[m];
  apply_proposal(mm, proposal);
  double* planar_m = store.data() + matrix_offset(m);
  for (auto [r, s] : {std::pair{ui, uj}, std::pair{uj, ui}}) {
    planar_m[column * s + r] = mm.at(r, s).real();
    planar_m[column * s + padded + r] = mm.at(r, s).imag();
  }
  update_product_rows(proposal);

  matrix_traces[m] = std::real(arma::trace(mm));
  for (int x = 0; x < n; ++x) {
    const double trace = real_trace(product_offset(x, m));
    product_traces[pair_index(x, m)] = trace;
    product_traces[pair_index(m, x)] = trace;
  }
}

// For y != m, M_m M_y is the adjoint of M_y M_m, whose columns i and j are
// already current: row r of the one is the conjugated column r of the other.
// M_m M_m gains delta M_new in rows i and j: (delta M)(i, :) = dz M(j, :) and
// (delta M)(j, :) = conj(dz) M(i, :), with M(r, :) the conjugated column r.
void IncrementalTraces::update_product_rows(const Proposal& proposal) {
  const int m = proposal.m;
  const std::size_t ui = static_cast<std::size_t>(proposal.i), uj = static_cast<std::size_t>(proposal.j);
  const std::size_t column = column_stride, side = static_cast<std::size_t>(matrix_dimension);
  const bool diagonal = ui == uj;
  for (int y = 0; y < n; ++y) {
    if (y == m) continue;
    const double* source = store.data() + product_offset(y, m);
    double* target = store.data() + product_offset(m, y);
    for (std::size_t r : {ui, uj}) {
      const double* source_column = source + column * r;
      for (std::size_t s = 0; s < side; ++s) {
        target[column * s + r] = source_column[s];
        target[column * s + padded + r] = -source_column[padded + s];
      }
      if (diagonal) break;
    }
  }
  const arma::cx_double dz = diagonal ? arma::cx_double(2.0 * proposal.dz.real(), 0.0) : proposal.dz;
  const double* mm = store.data() + matrix_offset(m);
  double* square = store.data() + product_offset(m, m);
  for (auto [r, from, a] : {std::tuple{ui, uj, dz}, std::tuple{uj, ui, std::conj(dz)}}) {
    // Row r gains a conj(M(:, from))^T.
    const double *from_re = mm + column * from, *from_im = from_re + padded;
    for (std::size_t s = 0; s < side; ++s) {
      const double x_re = from_re[s], x_im = -from_im[s];
      square[column * s + r] += a.real() * x_re - a.imag() * x_im;
      square[column * s + padded + r] += a.real() * x_im + a.imag() * x_re;
    }
    if (diagonal) break;
  }
}

}  // namespace mvl
