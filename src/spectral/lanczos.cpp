/*
 * Builds an orthonormal Krylov basis for each start vector and reduces the operator to one small
 * tridiagonal matrix per start, whose eigenvalues are the Ritz values. Unfinished runs advance
 * together, one operator application per step on a block of their newest basis vectors. A run
 * leaves the block when its space is exhausted, the step limit is reached or the caller's
 * predicate accepts its coefficients. Results keep the order of the starts.
 */
#include "spectral/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace mvl {

namespace {

// One start's run: its basis q_0 .. q_j (grown as needed) and coefficients.
struct LanczosRun {
  arma::cx_mat basis;
  std::vector<double> alpha, beta;
  arma::uword next_check;
  bool done = false;

  LanczosTridiagonal tridiagonal() const { return {arma::vec(alpha), arma::vec(beta)}; }
};

constexpr double kExhaustedRelative = 1e-13;

}  // namespace

arma::mat LanczosTridiagonal::matrix() const {
  const arma::uword m = steps();
  arma::mat t(m, m, arma::fill::zeros);
  for (arma::uword j = 0; j < m; ++j) {
    t(j, j) = alpha(j);
    // The last beta couples to a row beyond T_m, so it is left out here.
    if (j + 1 < m) t(j + 1, j) = t(j, j + 1) = beta(j);
  }
  return t;
}

arma::vec ritz_values(const LanczosTridiagonal& tridiagonal) {
  if (tridiagonal.steps() == 0) return arma::vec();
  return arma::eig_sym(tridiagonal.matrix());
}

std::vector<LanczosTridiagonal> block_lanczos(const BlockOperator& apply, const arma::cx_mat& starts, int max_steps,
                                              const LanczosStop& stop, int first_check) {
  if (max_steps < 1) throw std::invalid_argument("Lanczos needs at least one step");
  const arma::uword dimension = starts.n_rows;
  // A Krylov space cannot have more dimensions than the vectors themselves.
  const arma::uword limit = std::min<arma::uword>(static_cast<arma::uword>(max_steps), dimension);
  std::vector<LanczosRun> runs(starts.n_cols);
  for (arma::uword c = 0; c < starts.n_cols; ++c) {
    const double norm = arma::norm(starts.col(c));
    // Negating the comparison also rejects a NaN norm.
    if (!(norm > 0.0) || !std::isfinite(norm)) throw std::invalid_argument("a Lanczos start must be a non-zero finite vector");
    runs[c].basis.set_size(dimension, std::min<arma::uword>(limit + 1, 16));
    runs[c].basis.col(0) = starts.col(c) / norm;
    runs[c].next_check = static_cast<arma::uword>(std::max(1, first_check));
  }
  // Largest coefficient over all runs so far, so the exhaustion threshold is shared between
  // starts.
  double scale = 0.0;
  for (arma::uword step = 0;; ++step) {
    std::vector<arma::uword> active;
    for (arma::uword c = 0; c < runs.size(); ++c) {
      if (!runs[c].done) active.push_back(c);
    }
    if (active.empty()) break;
    arma::cx_mat current(dimension, active.size());
    // Active runs have all taken exactly `step` steps, so this column is the newest in each.
    for (arma::uword i = 0; i < active.size(); ++i) current.col(i) = runs[active[i]].basis.col(step);
    arma::cx_mat images = apply(current);
    for (arma::uword i = 0; i < active.size(); ++i) {
      LanczosRun& run = runs[active[i]];
      arma::cx_vec w = images.col(i);
      const double a = std::real(arma::cdot(current.col(i), w));
      // The three-term recurrence, then two full Gram-Schmidt passes against
      // q_0 .. q_step, which restore orthogonality to working precision.
      w -= a * current.col(i);
      // This step's beta is not pushed yet, so back() is still beta(step - 1).
      if (step > 0) w -= run.beta.back() * run.basis.col(step - 1);
      const auto known = run.basis.cols(0, step);
      for (int pass = 0; pass < 2; ++pass) w -= known * (known.t() * w);
      const double b = arma::norm(w);
      scale = std::max({scale, std::abs(a), b});
      run.alpha.push_back(a);
      const bool exhausted = b <= kExhaustedRelative * scale;
      // An exact zero is what exhausted() tests for.
      run.beta.push_back(exhausted ? 0.0 : b);
      const arma::uword steps = step + 1;
      if (exhausted || steps >= limit) {
        run.done = true;
        continue;
      }
      if (steps >= run.next_check) {
        // With 8 steps the next check is at 9; with 16 it is at 18.
        run.next_check = steps + std::max<arma::uword>(1, steps / 8);
        if (stop && stop(run.tridiagonal())) {
          run.done = true;
          continue;
        }
      }
      // Column `steps` must exist before it is written; doubling, capped at limit + 1, keeps the
      // copies few.
      if (run.basis.n_cols <= steps) run.basis.resize(dimension, std::min(limit + 1, 2 * run.basis.n_cols));
      run.basis.col(steps) = w / b;
    }
  }
  std::vector<LanczosTridiagonal> result;
  result.reserve(runs.size());
  for (const LanczosRun& run : runs) result.push_back(run.tridiagonal());
  return result;
}

}  // namespace mvl
