#pragma once

#include <armadillo>
#include <vector>

#include "action/potential.hpp"

namespace mvl {

class IDiracOperator;

// A base potential S_0 plus the fermion term of k flavours,
//   S = S_0 - k log |det' D|,
// so that Hamiltonian dynamics under S samples exp(-S_0) |det' D|^k. det' is
// the product of the eigenvalues of D that are not structurally zero
// (structural_kernel_dimension, fermion_determinant.hpp). The base is any
// IPotential: the canonical action (ActionGradient) or a tabulated weight of
// Tr D^2 plus g_4 Tr D^4.
//
// Gradient. Along a Hermitian direction H of M_m, D changes by
//   dD = Gamma_m (x) Y,   Y = H (x) 1 + s_m 1 (x) H^T,
// and, D being Hermitian, d log |det D| = Re Tr(D^{-1} dD). With the spinor
// blocks G^{ab} of G = D^{-1} (side N^2) and K_m = sum_ab Gamma_m(b, a) G^{ab},
//   Tr(G dD) = Tr(K_m Y) = tr(A_m H),   A_m = Tr_2 K_m + s_m (Tr_1 K_m)^T,
// Tr_2 and Tr_1 the partial traces over the column and the row index of the
// matrix factor C^N (x) C^N (index r N + c). The gradient of log |det D| for
// the inner product Re tr(A B) is (A_m + A_m^dagger) / 2, and the term adds
// -k times it. Where D has a structural kernel ((0, 1), (0, 2)), G is the
// pseudo-inverse D^+ on the complement of the kernel (the eigenvalues dropped
// are the kernel-dimension smallest in modulus): while the rank of D stays
// that of the kernel's complement, d log |det' D| = Re Tr(D^+ dD), since the
// kernel eigenvalues stay zero and each other one moves by v^H dD v.
//
// Cost per evaluation: the dense D of side d N^2, one LU factorisation and
// inversion (types without kernel) or one Hermitian eigendecomposition (with
// kernel), plus O(n d N^4) for the partial traces: dense D^{-1} is meant for
// d N^2 up to about a thousand.
//
// Guarantees (with those of IPotential): evaluate() returns the base's traces
// with other_terms increased by -k log |det' D|, and the base's gradient plus
// the fermion force, exactly Hermitian, traceless for L-type matrices. At a
// zero of det' D (a zero pivot, or a kept eigenvalue below
// FermionDeterminant::kSupportTolerance of the largest; M_k = 0), and where
// an entry of D is not finite (a diverging trajectory), the term is
// +infinity and adds no force, so a trajectory that starts there moves by the
// base's force and is accepted wherever it ends inside the support, and one
// that ends there is rejected. action() is the base's action of the traces
// plus other_terms. With k = 0 evaluate() returns the base's results bit for
// bit and forms nothing.
class FermionPotential final : public IPotential {
 public:
  // `base` must outlive this object; `dirac` gives the structure (type,
  // size, Clifford products, signs), not the matrices. Throws
  // std::invalid_argument for a negative number of flavours.
  FermionPotential(IPotential& base, const IDiracOperator& dirac, int flavours);

  ActionTraces evaluate(const std::vector<arma::cx_mat>& matrices, std::vector<arma::cx_mat>& gradient) override;
  double action(const ActionTraces& traces) const override {
    return base.action({traces.trace_d2, traces.trace_d4, 0.0}) + traces.other_terms;
  }

  int flavours() const { return flavours_; }

 private:
  // D at `matrices`, into d_matrix.
  void build_dirac_matrix(const std::vector<arma::cx_mat>& matrices);
  // log |det' D| of d_matrix and G (D^{-1} or D^+) into inverse_; -infinity at a zero.
  double invert();

  IPotential& base;
  int flavours_;
  int kernel;
  int num_h;
  int side;
  std::vector<arma::cx_mat> gammas;
  std::vector<int> signs;
  arma::cx_mat d_matrix;
  arma::cx_mat inverse_;
};

}  // namespace mvl
