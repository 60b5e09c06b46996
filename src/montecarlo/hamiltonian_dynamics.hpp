#pragma once

#include <armadillo>
#include <vector>

#include "action/action_gradient.hpp"

namespace mvl {

class IRng;

// Hamiltonian dynamics on the matrices M_k with Hermitian momenta P_k and
//   H = S(M) + T(P),   T = 1/2 sum_k tr(P_k^2),
// so that dM_k/dt = P_k and dP_k/dt = -G_k, with G_k the gradient of
// ActionGradient (both taken for the inner product Re tr(A B)). In the
// orthonormal coordinates of that inner product every real degree of freedom
// of P_k carries unit mass: exp(-T) makes P_ii ~ N(0, 1) and Re P_ij, Im P_ij
// ~ N(0, 1/2) for i < j.

// Sets momenta to num_matrices matrices of side N = dim drawn from exp(-T):
// for k = 0 .. n - 1, P_k from fill_gaussian_hermitian (gaussian_hermitian.hpp),
// whose density is exp(-tr(P_k^2)/2). For the L-type matrices (k >= num_h)
// the trace is then projected out, P_k -> P_k - (tr P_k / N) 1, which leaves a draw from exp(-T) restricted to
// the traceless matrices: the direction M_k + c 1 does not change D and is
// never moved.
void draw_momenta(IRng& rng, int num_matrices, int num_h, int dim, std::vector<arma::cx_mat>& momenta);

// T = 1/2 sum_k tr(P_k^2) = 1/2 sum_k sum_ij |P_k(i, j)|^2 for Hermitian P_k.
double kinetic_energy(const std::vector<arma::cx_mat>& momenta);

// `steps` >= 1 leapfrog steps of size `step`, each
//   P <- P - (step/2) G(M),  M <- M + step P,  P <- P - (step/2) G(M),
// in place. On entry `gradient` holds G at `matrices`; on exit it holds G at
// the final matrices, whose Tr D^2 and Tr D^4 are returned. The map is
// reversible (negating P at the end and integrating again returns to the start
// up to rounding) and keeps every M_k and P_k exactly Hermitian.
ActionTraces leapfrog(ActionGradient& gradient_of, double step, int steps, std::vector<arma::cx_mat>& matrices,
                      std::vector<arma::cx_mat>& momenta, std::vector<arma::cx_mat>& gradient);

}  // namespace mvl
