/*
 * Adds the pseudofermion term, the sum over fields phi of phi^H D^-2 phi, and its force to a base
 * potential without forming D as a dense matrix. Fields are installed by set_fields; solve then
 * obtains chi = D^-2 phi by conjugate gradients, and both field_action and evaluate take the term
 * from chi_. evaluate also needs psi = D chi for the force. Each solve works on the matrices held
 * by the operator and overwrites chi_, so these must be up to date before either call.
 */
#include "action/pseudofermion_potential.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "clifford/clifford.hpp"
#include "dirac/clifford_products.hpp"
#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/fermion_determinant.hpp"
#include "spectral/conjugate_gradient.hpp"

namespace mvl {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Returns its argument so that the check can run inside the constructor's initialiser list.
const IDiracOperator& without_kernel(const IDiracOperator& dirac) {
  const auto [p, q] = dirac.get_type();
  if (structural_kernel_dimension(p, q, dirac.get_matrix_dimension()) > 0) {
    throw std::invalid_argument("pseudofermions need a Dirac operator without structural kernel");
  }
  return dirac;
}

// The negated test also rejects NaN, for which both comparisons are false.
double checked_tolerance(double value) {
  if (!(value > 0.0 && value < 1.0)) throw std::invalid_argument("the CG tolerance must lie in (0, 1)");
  return value;
}

}  // namespace

PseudofermionPotential::PseudofermionPotential(IPotential& base, const IDiracOperator& dirac, double force_tolerance)
    : base(base), dirac(without_kernel(dirac)), operator_(dirac), force_tolerance(checked_tolerance(force_tolerance)),
      num_h(dirac.get_num_h()), side(dirac.get_matrix_dimension()), signs(*dirac.get_signs()) {
  const auto [p, q] = dirac.get_type();
  gammas = form_clifford_products(Clifford(p, q).get_gamma_matrices(), p).products;
  // CG ends within d N^2 iterations in exact arithmetic; the margin absorbs
  // the loss of orthogonality in floating point near small eigenvalues.
  max_iterations = 2 * static_cast<int>(operator_.dimension()) + 100;
}

// Each column is one field. A matrix without columns is accepted whatever its row count and
// switches the term off.
void PseudofermionPotential::set_fields(const arma::cx_mat& fields) {
  if (fields.n_cols > 0 && fields.n_rows != operator_.dimension()) {
    throw std::invalid_argument("pseudofermion fields must have d N^2 rows");
  }
  fields_ = fields;
}

// Iterations are counted even when the solve does not converge, but a non-finite matrix returns
// before any are spent.
bool PseudofermionPotential::solve(double tolerance, std::int64_t& iterations) {
  // A diverging trajectory reaches entries that are not finite.
  for (const arma::cx_mat& m : *dirac.get_matrices()) {
    if (!m.is_finite()) return false;
  }
  const SolveReport report = solve_dirac_squared(operator_, fields_, tolerance, max_iterations, chi_);
  iterations += report.iterations;
  return report.converged && chi_.is_finite();
}

// Gives the term alone at a tolerance chosen by the caller, with its own counters apart from those
// of the force solves. A failed solve yields +infinity.
double PseudofermionPotential::field_action(double tolerance) {
  if (fields_.n_cols == 0) return 0.0;
  ++action_solves_;
  if (!solve(tolerance, action_iterations_)) return kInfinity;
  return std::real(arma::cdot(fields_, chi_));
}

ActionTraces PseudofermionPotential::evaluate(const std::vector<arma::cx_mat>& matrices,
                                              std::vector<arma::cx_mat>& gradient) {
  ActionTraces traces = base.evaluate(matrices, gradient);
  if (fields_.n_cols == 0) return traces;
  // The test compares addresses, so an equal copy is refused too: the solve reads the operator's
  // matrices, and base and field term must belong to the same point.
  if (&matrices != dirac.get_matrices()) {
    throw std::invalid_argument("PseudofermionPotential evaluates the operator's own matrices only");
  }
  ++force_solves_;
  if (!solve(force_tolerance, force_iterations_)) {
    traces.other_terms = kInfinity;
    return traces;
  }
  traces.other_terms += std::real(arma::cdot(fields_, chi_));
  const arma::cx_mat psi = operator_.apply(chi_);
  const arma::uword n = static_cast<arma::uword>(side), nn = n * n;
  const arma::uword d = gammas.empty() ? 0 : gammas[0].n_rows;
  // P_a^H C_b and C_b P_a^H for every pair (a, b) that some Gamma_m couples,
  // summed over the fields.
  std::vector<arma::cx_mat> left(d * d), right(d * d);
  // Pairs left unmarked keep empty blocks. The force loop skips the same zero entries of gamma, so
  // it never reads one.
  std::vector<bool> used(d * d, false);
  for (const arma::cx_mat& gamma : gammas) {
    for (arma::uword a = 0; a < d; ++a) {
      for (arma::uword b = 0; b < d; ++b) used[a * d + b] = used[a * d + b] || gamma(a, b) != arma::cx_double(0.0, 0.0);
    }
  }
  for (arma::uword a = 0; a < d; ++a) {
    for (arma::uword b = 0; b < d; ++b) {
      if (!used[a * d + b]) continue;
      arma::cx_mat& l = left[a * d + b];
      arma::cx_mat& r = right[a * d + b];
      l.zeros(n, n);
      r.zeros(n, n);
      for (arma::uword f = 0; f < fields_.n_cols; ++f) {
        // These are views into the columns, not copies. Entry r N + c of spinor block a appears as
        // P_a(c, r); for N = 2, a = 1, P_a(1, 0) is vector entry 5.
        const arma::cx_mat p_a(const_cast<arma::cx_double*>(psi.colptr(f)) + a * nn, n, n, false, true);
        const arma::cx_mat c_b(const_cast<arma::cx_double*>(chi_.colptr(f)) + b * nn, n, n, false, true);
        l += p_a.t() * c_b;
        r += c_b * p_a.t();
      }
    }
  }
  for (std::size_t m = 0; m < gammas.size(); ++m) {
    arma::cx_mat b_m(n, n, arma::fill::zeros);
    for (arma::uword a = 0; a < d; ++a) {
      for (arma::uword b = 0; b < d; ++b) {
        const arma::cx_double g = gammas[m](a, b);
        if (g == arma::cx_double(0.0, 0.0)) continue;
        // H (x) 1 turns C_b into C_b H^T and 1 (x) H^T turns it into H^T C_b, giving tr(left H^T)
        // and tr(right H^T). The transpose rewrites both as tr(B H).
        b_m += g * (left[a * d + b] + double(signs[m]) * right[a * d + b]).st();
      }
    }
    arma::cx_mat& grad = gradient[m];
    // The change of the term is -2 Re(psi^H dD chi), as D occurs twice in D^2, hence no factor 1/2
    // here.
    grad -= b_m + b_m.t();
    if (static_cast<int>(m) >= num_h) grad.diag() -= std::real(arma::trace(grad)) / side;
  }
  return traces;
}

}  // namespace mvl
