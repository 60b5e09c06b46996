#pragma once

#include <armadillo>
#include <cstddef>
#include <vector>

#include "action/potential.hpp"

namespace mvl {

class IDiracOperator;

// The gradient of S = g_2 Tr D^2 + g_4 Tr D^4 with respect to every M_k.
//
// Convention: G_k is the Hermitian N x N matrix with
//   d/de S(M_k + e H) |_{e=0} = tr(G_k H)   for every Hermitian H,
// i.e. the gradient for the inner product <A, B> = Re tr(A B) on Hermitian
// matrices, in which E_ii, (E_ij + E_ji)/sqrt2 and i(E_ij - E_ji)/sqrt2 are
// orthonormal. G_k is exactly Hermitian (it is formed as (X + X^dagger)/2).
//
// Derivation. With D = sum_a Gamma_a (x) X_a, X_a = M_a (x) 1 + s_a 1 (x) M_a^T
// and t_abck = Tr(Gamma_a Gamma_b Gamma_c Gamma_k):
//   Tr D^2 = 2d sum_k (N tr M_k^2 + s_k (tr M_k)^2) gives G_k = 4d (N M_k + s_k (tr M_k) 1);
//   d Tr D^4 = 4 Tr(D^3 dD) = 4 sum_abc t_abck Tr(X_a X_b X_c Y), where
//   dD = Gamma_k (x) Y, Y = H (x) 1 + s_k 1 (x) H^T, is the change of D along H.
// Splitting each of the four factors into its left part M (x) 1 and its right
// part s 1 (x) M^T, a product of left parts L and right parts R has trace
// tr(L) tr(reversed R) times the signs of R. Summing the sixteen splittings,
// with A, B, C = M_a, M_b, M_c and sigma = s_a s_b s_c s_k,
//   Tr(X_a X_b X_c Y) = tr(H G_abc),
//   G_abc = N (ABC + sigma CBA) + s_k (tr ABC + sigma tr CBA) 1
//         + (1 + sigma) (s_b s_c tr(BC) A + s_a s_c tr(AC) B + s_a s_b tr(AB) C)
//         + s_c tr C (AB + sigma BA) + s_a tr A (BC + sigma CB) + s_b tr B (AC + sigma CA),
// and G_k(Tr D^4) = 4 sum_abc t_abck G_abc. Because t_cbak = conj(t_abck) and
// G_cba = G_abc^dagger, the sum is Hermitian.
//
// Evaluation. Only n^3 of the n^4 Clifford traces are non-zero (given a, b, k,
// one c). The cubic terms of (a, b, c) and (c, b, a) share the product ABC with
// the coefficient N (t + sigma conj t): 2N Re t for sigma = 1, zero when t is
// imaginary, and 2iN Im t for sigma = -1, zero when t is real; such triples
// are skipped. Writing
// the quadratic terms as q_k(x, y) M_x M_y and the linear ones as r_k(x) M_x,
//   X_k = sum_a M_a W_ka + sum_x r_k(x) M_x + e_k 1,
//   W_ka = sum_b N (t + sigma conj t) M_b M_c + sum_y q_k(a, y) M_y,
// with G_k(Tr D^4) = 4 (X_k + X_k^dagger)/2, and e_k = s_k / N times the trace
// of the cubic part sum_abc N (t + sigma conj t) ABC. The products M_b M_c are
// formed once per evaluation. The code keeps V_ka = W_ka^dagger side by side
// in one contiguous N x nN block, so that sum_a V_ka M_a = X_k^dagger (up to
// the linear and identity terms) is a single product with the stacked
// [M_0; ...; M_(n-1)], and the quadratic terms enter as one product of the
// vectorised M_y with the n x n coefficients.
//
// Both traces follow at no cost from Euler's identity for homogeneous
// functions: Tr D^2 = 1/2 sum_k tr(G_k(Tr D^2) M_k) and
// Tr D^4 = 1/4 sum_k tr(G_k(Tr D^4) M_k).
//
// For an L-type M_k, M_k + c 1 leaves D unchanged, so tr G_k = 0; the gradient
// is returned with its rounding-level trace removed, exactly traceless up to
// one rounding per diagonal entry.
//
// The object is bound to the structure (n, signs, sizes, Clifford traces) of
// the operator it was built from, not to its matrices; evaluate() accepts any
// set of n Hermitian N x N matrices.
class ActionGradient final : public IPotential {
 public:
  // Throws std::bad_alloc when the n^2 cached products cannot fit in memory.
  ActionGradient(const IDiracOperator& dirac, double g_2, double g_4);

  // Fills gradient[k] = G_k (resizing as needed) at `matrices` and returns
  // Tr D^2 and Tr D^4 there.
  ActionTraces evaluate(const std::vector<arma::cx_mat>& matrices, std::vector<arma::cx_mat>& gradient) override;

  double action(const ActionTraces& traces) const override { return g_2 * traces.trace_d2 + g_4 * traces.trace_d4; }

  // The coupling of Tr D^2 from the next evaluation on.
  void set_g2(double value) { g_2 = value; }

  // Tr D^2 = 2d sum_k (N tr M_k^2 + s_k (tr M_k)^2) at `matrices`, in O(n N^2)
  // operations (not bit for bit the value evaluate() returns).
  double trace_d2(const std::vector<arma::cx_mat>& matrices) const;

 private:
  // A non-zero four-fold Clifford trace t = Tr(G_a G_b G_c G_k) with sigma.
  struct Quadruple {
    int a, b, c, k;
    arma::cx_double t;
    double sigma;
  };

  // The derivative of Tr D^4 before scaling: Y with G_k = 4 (Y + Y^dagger)/2.
  void quartic_part(int k, const std::vector<arma::cx_mat>& matrices, arma::cx_mat& out);

  double g_2, g_4;
  int n, num_h, dim;
  double gamma_dimension;
  std::vector<int> signs;
  std::vector<Quadruple> quadruples;         // grouped by k, in increasing k
  std::vector<std::size_t> first_quadruple;  // quadruples of k: [first[k], first[k + 1])
  // Scratch kept across evaluations.
  std::vector<arma::cx_mat> products;  // products[x n + y] = M_x M_y
  std::vector<double> product_traces;  // tr(M_x M_y)
  std::vector<double> traces;          // tr M_x
  arma::cx_mat row_of_matrices;        // [M_0 M_1 ... M_(n-1)], N x nN
  arma::cx_mat column_of_matrices;     // [M_0; M_1; ...; M_(n-1)], nN x N
  arma::cx_mat adjoints;               // [V_k0 V_k1 ... V_k(n-1)], N x nN
  arma::cx_mat quadratic;              // q_k(x, y), the coefficient of M_x M_y
  arma::cx_vec linear;                 // r_k(x), the coefficient of M_x
};

}  // namespace mvl
