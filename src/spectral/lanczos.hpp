#pragma once

#include <armadillo>
#include <functional>
#include <vector>

namespace mvl {

// The tridiagonal matrix T_m = Q^H A Q of m Lanczos steps on a Hermitian A
// from a unit start q_0: alpha(j) = T(j, j); beta(j) = T(j + 1, j) for
// j < m - 1, and beta(m - 1) is the norm of the residual after the last step
// (the entry T_(m+1) would add), 0 when the Krylov space is exhausted.
struct LanczosTridiagonal {
  arma::vec alpha;
  arma::vec beta;

  arma::uword steps() const { return alpha.n_elem; }
  bool exhausted() const { return !beta.is_empty() && beta(beta.n_elem - 1) == 0.0; }
  // T_m as a dense m x m matrix.
  arma::mat matrix() const;
};

using BlockOperator = std::function<arma::cx_mat(const arma::cx_mat&)>;
// Asked every few steps whether a start's run may stop.
using LanczosStop = std::function<bool(const LanczosTridiagonal&)>;

// Lanczos from every column of `starts` (each normalised first), the columns
// run in lockstep so that A is applied to a block at a time, each with full
// reorthogonalisation (two Gram-Schmidt passes against its whole basis) so
// that no Ritz value is repeated by lost orthogonality and an exhausted
// Krylov space ends the run exactly. A run stops after `max_steps` steps,
// when the space is exhausted (residual below 1e-13 times the largest
// coefficient seen) or when `stop` says so; `stop` is asked after step
// `first_check` and then whenever the run has grown by an eighth.
// Memory: one basis of (steps + 1) vectors per start.
std::vector<LanczosTridiagonal> block_lanczos(const BlockOperator& apply, const arma::cx_mat& starts, int max_steps,
                                              const LanczosStop& stop, int first_check = 8);

// Ritz values (eigenvalues of T_m), ascending.
arma::vec ritz_values(const LanczosTridiagonal& tridiagonal);

}  // namespace mvl
