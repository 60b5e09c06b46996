#pragma once

#include <armadillo>
#include <vector>

namespace mvl {

// Tr D^2 and Tr D^4 at the matrices a potential was evaluated at, and the
// part of S there that is not a function of these two traces (a decorator's
// term such as -k log |det' D|; zero for a potential of the traces alone).
struct ActionTraces {
  double trace_d2;
  double trace_d4;
  double other_terms = 0.0;
};

// A potential S(M_0, ..., M_(n-1)) that depends on the matrices through
// Tr D^2 and Tr D^4, for Hamiltonian dynamics.
//
// Implementations guarantee: evaluate() fills gradient[k] (resizing as needed)
// with the exactly Hermitian gradient G_k of S for the inner product
// Re tr(A B), traceless for L-type matrices, and returns Tr D^2 and Tr D^4 at
// `matrices`, with other_terms the part of S that is not a function of them;
// action() is S at the point whose traces evaluate() returned, other_terms
// included. Both are deterministic functions of the matrices. A potential of
// the traces alone returns other_terms = 0 and need not read it.
class IPotential {
 public:
  virtual ~IPotential() = default;
  virtual ActionTraces evaluate(const std::vector<arma::cx_mat>& matrices, std::vector<arma::cx_mat>& gradient) = 0;
  virtual double action(const ActionTraces& traces) const = 0;
};

}  // namespace mvl
