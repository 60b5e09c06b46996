#pragma once

#include <armadillo>

namespace mvl {

class IDiracOperator;

// A single-entry proposal for matrix m: M_m changes by
//   delta = dz E_ij + conj(dz) E_ji   for i != j,
//   delta = 2 Re(dz) E_ii             for i == j (Im dz is ignored),
// which keeps M_m Hermitian. D changes by Gamma_m (x) (delta (x) I + s_m I (x) delta^T).
struct Proposal {
  int m;
  int i;
  int j;
  arma::cx_double dz;
};

// Adds the proposal's delta to M_m in place, keeping it Hermitian.
void apply_proposal(arma::cx_mat& matrix, const Proposal& proposal);

// Exact changes Tr((D + Delta)^2) - Tr D^2 and Tr((D + Delta)^4) - Tr D^4 of a
// proposal, up to rounding, from the N x N matrices and the Clifford-trace
// table; D is never built and the operator is only read. The caller keeps
// 0 <= m < n and 0 <= i, j < N.
double delta_trace_d2(const IDiracOperator& dirac, int m, int i, int j, arma::cx_double dz);
double delta_trace_d4(const IDiracOperator& dirac, int m, int i, int j, arma::cx_double dz);

}  // namespace mvl
