#include "pricing/trace_deltas.hpp"

#include <cmath>
#include <vector>

#include "dirac/dirac_operator_interface.hpp"
#include "pricing/delta_terms.hpp"

// Tr((D + Delta)^4) - Tr D^4 = 4 Tr(D^3 Delta) + [4 Tr(D^2 Delta^2) + 2 Tr(D Delta D Delta)]
//                              + 4 Tr(D Delta^3) + Tr(Delta^4),
// collected below as 4F + 2G + 4V + W. Each trace of a product of
// Z_x = M_x (x) 1 + s_x 1 (x) M_x^T splits into the sixteen subsets of its
// factors: Tr(Z_1 Z_2 Z_3 Z_4) = sum_S (prod_{k not in S} s_k) Tr(prod_S X_k)
// Tr(reverse prod_{not S} X_k), with Tr of an empty product = N. Traces that
// contain delta touch one or two entries only, read by the pairings p and r.

namespace mvl {

namespace {

constexpr double kCliffordTraceCutoff = 1e-10;

double tr(const arma::cx_mat& m) { return std::real(arma::trace(m)); }

// p(X) = Tr(delta X) and r(X) = Re Tr(delta X) for i != j; for i == j both
// are Tr(delta X) / (2 re), the factor being applied by the caller.
struct Pairing {
  int i;
  int j;
  arma::cx_double dz;

  arma::cx_double p(const arma::cx_mat& x) const {
    if (i != j) return dz * x(j, i) + std::conj(dz) * x(i, j);
    return x(i, i);
  }
  double r(const arma::cx_mat& x) const {
    if (i != j) return 2.0 * std::real(dz * x(j, i));
    return std::real(x(i, i));
  }
};

}  // namespace

double delta_trace_d2(const IDiracOperator& dirac, int m, int i, int j, arma::cx_double dz) {
  const arma::cx_mat& mm = (*dirac.get_matrices())[m];
  const delta_terms::Scalars scalars = delta_terms::scalars(i, j, dz, dirac.get_gamma_dimension(),
                                                            dirac.get_matrix_dimension(), (*dirac.get_signs())[m]);
  return delta_terms::trace_d2_change(scalars, mm(j, i), std::real(mm(i, i)), tr(mm));
}

double delta_trace_d4(const IDiracOperator& dirac, int m, int i, int j, arma::cx_double dz) {
  const int n = dirac.get_num_matrices();
  const double n_side = dirac.get_matrix_dimension();
  const std::vector<arma::cx_mat>& mats = *dirac.get_matrices();
  const std::vector<int>& s = *dirac.get_signs();
  const std::vector<arma::cx_double>& traces = *dirac.get_clifford_traces();
  const std::size_t un = static_cast<std::size_t>(n);
  auto clifford_trace = [&](int k1, int k2, int k3, int k4) {
    return traces[((static_cast<std::size_t>(k1) * un + k2) * un + k3) * un + k4];
  };
  const Pairing pair{i, j, dz};
  const double re = dz.real();
  const bool diagonal = i == j;
  const int sm = s[m];

  // First order: 4F = 4 sum_{a,b,c} T(c, b, a, m) Tr(Z_delta Z_c Z_b Z_a); the
  // triples (a, b, c) and (c, b, a) are conjugate, so c <= a with doubling.
  double first = 0.0;
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      for (int c = 0; c <= a; ++c) {
        const arma::cx_double t = clifford_trace(c, b, a, m);
        if (!(std::abs(t.real()) > kCliffordTraceCutoff || std::abs(t.imag()) > kCliffordTraceCutoff)) continue;
        const arma::cx_mat p1 = mats[c] * mats[b];
        const arma::cx_mat p2 = mats[b] * mats[a];
        const arma::cx_mat p3 = mats[c] * mats[a];
        const arma::cx_mat p4 = mats[c] * p2;
        const double sa = s[a], sb = s[b], sc = s[c];
        const arma::cx_double q4 = pair.p(p4), q1 = pair.p(p1), q3 = pair.p(p3), q2 = pair.p(p2);
        arma::cx_double sigma = n_side * (q4 + static_cast<double>(sm * s[a] * s[b] * s[c]) * std::conj(q4)) +
                                tr(mats[a]) * (sa * q1 + static_cast<double>(sm * s[b] * s[c]) * std::conj(q1)) +
                                tr(mats[b]) * (sb * q3 + static_cast<double>(sm * s[a] * s[c]) * std::conj(q3)) +
                                tr(mats[c]) * (sc * q2 + static_cast<double>(sm * s[a] * s[b]) * std::conj(q2));
        sigma += pair.r(mats[a]) * static_cast<double>(sm * s[a] + s[b] * s[c]) * tr(p1) +
                 pair.r(mats[c]) * static_cast<double>(sm * s[c] + s[a] * s[b]) * tr(p2) +
                 pair.r(mats[b]) * static_cast<double>(sm * s[b] + s[a] * s[c]) * tr(p3);
        if (diagonal) {
          const arma::cx_double tr_p4 = arma::trace(p4);
          sigma += static_cast<double>(sm) * tr_p4 + static_cast<double>(s[a] * s[b] * s[c]) * std::conj(tr_p4);
        }
        double contribution = std::real(t * sigma);
        if (c != a) contribution *= 2.0;
        if (diagonal) contribution *= 2.0 * re;
        first += contribution;
      }
    }
  }

  // Second order: 2G = sum_t [4d Tr(Z_t Z_t Z_delta Z_delta) + 2 tau_t Tr(Z_t Z_delta Z_t Z_delta)],
  // using Gamma_t^2 = I and Tr(Gamma_a Gamma_b) = 0 for a != b.
  const delta_terms::Scalars scalars =
      delta_terms::scalars(i, j, dz, dirac.get_gamma_dimension(), dirac.get_matrix_dimension(), sm);
  double second = 0.0;
  for (int t = 0; t < n; ++t) {
    const arma::cx_mat& mt = mats[t];
    const arma::cx_mat q = mt * mt;
    second += delta_terms::second_order_term(scalars, clifford_trace(t, m, t, m).real(), s[t], tr(mt), tr(q), mt(j, i),
                                             std::real(mt(i, i)), std::real(mt(j, j)), std::real(q(i, i)),
                                             std::real(q(j, j)));
  }

  // Third and fourth order: 4V = 4d Tr(Z_m Z_delta^3), W = d Tr(Z_delta^4).
  const arma::cx_mat& mm = mats[m];
  return delta_terms::trace_d4_change(scalars, first, second, mm(j, i), std::real(mm(i, i)), tr(mm));
}

void apply_proposal(arma::cx_mat& matrix, const Proposal& proposal) {
  const arma::cx_double dz = proposal.dz;
  if (proposal.i != proposal.j) {
    arma::cx_double& upper = matrix(proposal.i, proposal.j);
    upper = arma::cx_double(upper.real() + dz.real(), upper.imag() + dz.imag());
    arma::cx_double& lower = matrix(proposal.j, proposal.i);
    lower = arma::cx_double(lower.real() + dz.real(), lower.imag() - dz.imag());
  } else {
    arma::cx_double& diagonal = matrix(proposal.i, proposal.i);
    diagonal = arma::cx_double(diagonal.real() + 2.0 * dz.real(), diagonal.imag() + 0.0);
  }
}

}  // namespace mvl
