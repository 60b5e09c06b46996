#include "action/action_gradient.hpp"

#include <cmath>

#include "common/memory_budget.hpp"
#include "dirac/dirac_operator_interface.hpp"

namespace mvl {

namespace {

// Clifford traces are exactly 0, +-d or +-i d; anything below this is zero.
constexpr double kCliffordTraceCutoff = 1e-10;

bool nonzero(arma::cx_double z) {
  return std::abs(z.real()) > kCliffordTraceCutoff || std::abs(z.imag()) > kCliffordTraceCutoff;
}

// y += c x over `count` complex entries, in real arithmetic (the layout of
// std::complex<double> is two doubles). The AVX clone, picked at load time
// where the processor has AVX, runs the same operations per entry without
// fused multiply-adds, so both clones give the same bits.
__attribute__((target_clones("avx", "default"))) void add_scaled(arma::cx_double c, const arma::cx_double* x,
                                                                 arma::cx_double* y, std::size_t count) {
  const double re = c.real(), im = c.imag();
  const double* xs = reinterpret_cast<const double*>(x);
  double* ys = reinterpret_cast<double*>(y);
  for (std::size_t i = 0; i < 2 * count; i += 2) {
    const double xr = xs[i], xi = xs[i + 1];
    ys[i] += re * xr - im * xi;
    ys[i + 1] += re * xi + im * xr;
  }
}

}  // namespace

ActionGradient::ActionGradient(const IDiracOperator& dirac, double g_2, double g_4)
    : g_2(g_2), g_4(g_4), n(dirac.get_num_matrices()), num_h(dirac.get_num_h()), dim(dirac.get_matrix_dimension()),
      gamma_dimension(dirac.get_gamma_dimension()), signs(*dirac.get_signs()) {
  const std::size_t un = static_cast<std::size_t>(n);
  require_allocatable(static_cast<long double>(un) * un * dim * dim * sizeof(arma::cx_double));
  const std::vector<arma::cx_double>& table = *dirac.get_clifford_traces();
  first_quadruple.assign(un + 1, 0);
  for (int k = 0; k < n; ++k) {
    first_quadruple[k] = quadruples.size();
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        for (int c = 0; c < n; ++c) {
          const arma::cx_double t = table[((a * un + b) * un + c) * un + k];
          if (!nonzero(t)) continue;
          quadruples.push_back({a, b, c, k, t, static_cast<double>(signs[a] * signs[b] * signs[c] * signs[k])});
        }
      }
    }
  }
  first_quadruple[un] = quadruples.size();
  products.resize(un * un);
  product_traces.resize(un * un);
  traces.resize(un);
}

ActionTraces ActionGradient::evaluate(const std::vector<arma::cx_mat>& matrices, std::vector<arma::cx_mat>& gradient) {
  const arma::uword side = static_cast<arma::uword>(dim);
  const double n_side = dim;
  const double d = gamma_dimension;
  row_of_matrices.set_size(side, side * static_cast<arma::uword>(n));
  column_of_matrices.set_size(side * static_cast<arma::uword>(n), side);
  for (int x = 0; x < n; ++x) {
    const arma::cx_mat& m = matrices[x];
    traces[x] = std::real(arma::trace(m));
    row_of_matrices.cols(x * side, (x + 1) * side - 1) = m;
    column_of_matrices.rows(x * side, (x + 1) * side - 1) = m;
    for (int y = x; y < n; ++y) {
      arma::cx_mat& xy = products[x * n + y];
      xy = m * matrices[y];
      // M_y M_x = (M_x M_y)^dagger for Hermitian factors.
      if (y != x) products[y * n + x] = xy.t();
      // tr(M_x M_y) is real for Hermitian factors.
      product_traces[x * n + y] = product_traces[y * n + x] = std::real(arma::trace(xy));
    }
  }

  ActionTraces result{0.0, 0.0};
  gradient.resize(static_cast<std::size_t>(n));
  arma::cx_mat quartic;
  for (int k = 0; k < n; ++k) {
    const arma::cx_mat& m = matrices[k];
    const double s = signs[k];
    result.trace_d2 += 2.0 * d * (n_side * product_traces[k * n + k] + s * traces[k] * traces[k]);

    quartic_part(k, matrices, quartic);
    arma::cx_mat& g = gradient[k];
    g = 2.0 * (quartic + quartic.t());
    // tr(G M) = cdot(G, M) for Hermitian G.
    result.trace_d4 += 0.25 * std::real(arma::cdot(g, m));
    g *= g_4;
    g += (4.0 * d * g_2 * n_side) * m;
    g.diag() += 4.0 * d * g_2 * s * traces[k];
    if (k >= num_h) g.diag() -= std::real(arma::trace(g)) / n_side;
  }
  return result;
}

// X_k = sum_a M_a W_ka + sum_x r_x M_x + e 1, collected from the quadruples of k
// as in the class comment: the cubic terms go into V_ka = W_ka^dagger as
// conj(coefficient) M_c M_b, the quadratic ones are gathered as coefficients
// q(x, y) of M_x M_y and join V_kx as conj(q(x, y)) M_y, the linear ones as
// r_x. Returns Y = X_k^dagger, whose Hermitian part is that of X_k.
void ActionGradient::quartic_part(int k, const std::vector<arma::cx_mat>& matrices, arma::cx_mat& out) {
  const arma::uword side = static_cast<arma::uword>(dim);
  const arma::uword area = side * side;
  const double n_side = dim;
  adjoints.zeros(side, side * static_cast<arma::uword>(n));
  quadratic.zeros(n, n);
  linear.zeros(n);
  auto adjoint_block = [&](int a) { return adjoints.memptr() + static_cast<arma::uword>(a) * area; };
  auto trace_of_product = [&](int x, int y) { return product_traces[static_cast<std::size_t>(x * n + y)]; };
  for (std::size_t index = first_quadruple[k]; index < first_quadruple[k + 1]; ++index) {
    const Quadruple& q = quadruples[index];
    const arma::cx_double t = q.t;
    const double sigma = q.sigma;
    const double sa = signs[q.a], sb = signs[q.b], sc = signs[q.c];
    const arma::cx_double cubic = t + sigma * std::conj(t);
    if (nonzero(cubic)) {
      add_scaled(std::conj(n_side * cubic), products[q.c * n + q.b].memptr(), adjoint_block(q.a), area);
    }
    const arma::cx_double from_c = t * (sc * traces[q.c]);
    const arma::cx_double from_a = t * (sa * traces[q.a]);
    const arma::cx_double from_b = t * (sb * traces[q.b]);
    quadratic.at(q.a, q.b) += from_c;
    quadratic.at(q.b, q.a) += sigma * from_c;
    quadratic.at(q.b, q.c) += from_a;
    quadratic.at(q.c, q.b) += sigma * from_a;
    quadratic.at(q.a, q.c) += from_b;
    quadratic.at(q.c, q.a) += sigma * from_b;
    if (sigma > 0.0) {
      linear.at(q.a) += 2.0 * t * (sb * sc * trace_of_product(q.b, q.c));
      linear.at(q.b) += 2.0 * t * (sa * sc * trace_of_product(q.a, q.c));
      linear.at(q.c) += 2.0 * t * (sa * sb * trace_of_product(q.a, q.b));
    }
  }

  // The identity term s_k / N tr(sum_a M_a W_ka), before the quadratic terms
  // join: tr(M_a W_ka) = conj tr(V_ka M_a) = conj cdot(M_a, V_ka).
  arma::cx_double cubic_trace(0.0, 0.0);
  for (int a = 0; a < n; ++a) {
    const arma::cx_mat v(adjoint_block(a), side, side, false, true);
    cubic_trace += std::conj(arma::cdot(matrices[a], v));
  }

  // As N^2 x n matrices of vectorised blocks: V += [vec M_y] conj(q)^T.
  arma::cx_mat adjoint_columns(adjoints.memptr(), area, static_cast<arma::uword>(n), false, true);
  const arma::cx_mat matrix_columns(row_of_matrices.memptr(), area, static_cast<arma::uword>(n), false, true);
  adjoint_columns += matrix_columns * quadratic.t();

  out = adjoints * column_of_matrices;
  for (int x = 0; x < n; ++x) {
    if (linear(x) != 0.0) out += std::conj(linear(x)) * matrices[x];
  }
  out.diag() += (signs[k] / n_side) * std::conj(cubic_trace);
}

double ActionGradient::trace_d2(const std::vector<arma::cx_mat>& matrices) const {
  double sum = 0.0;
  for (int k = 0; k < n; ++k) {
    const arma::cx_mat& m = matrices[static_cast<std::size_t>(k)];
    const double trace = std::real(arma::trace(m));
    sum += dim * std::real(arma::cdot(m, m)) + signs[static_cast<std::size_t>(k)] * trace * trace;
  }
  return 2.0 * gamma_dimension * sum;
}

}  // namespace mvl
