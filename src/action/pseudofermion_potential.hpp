#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

#include "action/potential.hpp"
#include "spectral/matrix_free_dirac.hpp"

namespace mvl {

class IDiracOperator;

// A base potential S_0 plus the action of m pseudofermion fields phi_f held
// fixed (the columns of a d N^2 x m block),
//   S = S_0 + sum_f phi_f^H D^{-2} phi_f,
// for types whose D has no structural kernel: D is Hermitian and, away from
// its zeros, D^2 positive definite, so
//   |det D|^(2m) = det(D^2)^m = pi^(-m d N^2) int dphi exp(-sum_f phi_f^H D^{-2} phi_f),
// and Hamiltonian dynamics in M at fixed phi, with phi drawn afresh before
// each trajectory, samples exp(-S_0) |det D|^(2m).
//
// Force. With chi_f = D^{-2} phi_f (conjugate gradients on D^2, matrix-free)
// and psi_f = D chi_f, d(phi^H D^{-2} phi) = -(chi^H dD psi + psi^H dD chi)
// = -2 Re psi^H dD chi. Along a Hermitian H of M_m, dD = Gamma_m (x) Y with
// Y vec(X) = vec(X H^T + s_m H^T X) on the N x N blocks X_a of a vector
// (MatrixFreeDirac's layout), so with P_a, C_b the blocks of psi and chi,
//   psi^H dD chi = sum_ab Gamma_m(a, b) tr(P_a^H (C_b H^T + s_m H^T C_b)) = tr(B_m H),
//   B_m = sum_ab Gamma_m(a, b) [(P_a^H C_b)^T + s_m (C_b P_a^H)^T],
// and the gradient for Re tr(A B) is -(B_m + B_m^H) per field.
//
// Cost per evaluation: the CG iterations (two matrix-free products each,
// 8 n d N^3 multiply-adds per field) and 2 d^2 N^3 per field for the force:
// no dense matrix is formed.
//
// Guarantees (with those of IPotential, and only for matrices that are the
// operator's own storage, which MatrixFreeDirac reads): evaluate() returns the
// base's traces with other_terms increased by sum_f Re phi_f^H chi_f from a
// solve to the force tolerance, and the base's gradient plus the force,
// exactly Hermitian, traceless for L-type matrices; both are deterministic
// functions of the matrices and phi (CG from zero). Where CG does not reach
// its tolerance within max_iterations or meets a value that is not finite
// (a zero of det D, a diverging trajectory), the term is +infinity and adds
// no force. field_action() is the same term from a solve to another
// tolerance, for the accept step. With no fields it is the base, bit for bit.
class PseudofermionPotential final : public IPotential {
 public:
  // `base` and `dirac` must outlive this object. Throws std::invalid_argument
  // for a type with a structural kernel, or a tolerance that is not in (0, 1).
  PseudofermionPotential(IPotential& base, const IDiracOperator& dirac, double force_tolerance);

  // The fields phi (d N^2 rows, one column per field), kept by value.
  void set_fields(const arma::cx_mat& fields);
  const arma::cx_mat& fields() const { return fields_; }

  ActionTraces evaluate(const std::vector<arma::cx_mat>& matrices, std::vector<arma::cx_mat>& gradient) override;
  double action(const ActionTraces& traces) const override {
    return base.action({traces.trace_d2, traces.trace_d4, 0.0}) + traces.other_terms;
  }

  // sum_f phi_f^H D^{-2} phi_f at the operator's matrices, solved to
  // `tolerance`; +infinity where the solve fails.
  double field_action(double tolerance);

  // CG solves and iterations since construction: of evaluate() and of field_action().
  std::int64_t force_solves() const { return force_solves_; }
  std::int64_t force_iterations() const { return force_iterations_; }
  std::int64_t action_solves() const { return action_solves_; }
  std::int64_t action_iterations() const { return action_iterations_; }

 private:
  // chi = D^{-2} phi into chi_ and its iterations; false where it failed.
  bool solve(double tolerance, std::int64_t& iterations);

  IPotential& base;
  const IDiracOperator& dirac;
  MatrixFreeDirac operator_;
  double force_tolerance;
  int max_iterations;
  int num_h;
  int side;
  std::vector<arma::cx_mat> gammas;
  std::vector<int> signs;
  arma::cx_mat fields_;
  arma::cx_mat chi_;
  std::int64_t force_solves_ = 0, force_iterations_ = 0, action_solves_ = 0, action_iterations_ = 0;
};

}  // namespace mvl
