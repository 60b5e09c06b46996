#pragma once

#include <cstdint>

#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/trace_action.hpp"
#include "random/gsl_rng.hpp"

namespace mvl {

// Moves of single eigenvalues for the types with one matrix, (1, 0) and (0, 1),
// for any action that depends on D through Tr D^2 and Tr D^4 (trace_action.hpp):
// the canonical S = g_2 Tr D^2 + g_4 Tr D^4, or a tabulated weight of Tr D^2
// plus g_4 Tr D^4.
//
// There the spectrum of D is {lambda_i + s lambda_j} (s = +1 for H, -1 for L),
// lambda the eigenvalues of M, so S depends on M through lambda alone: with
// the power sums m_k = sum_i lambda_i^k,
//   Tr D^2 = 2 N m_2 + 2 s m_1^2,
//   Tr D^4 = 2 N m_4 + 8 s m_1 m_3 + 6 m_2^2.
// Writing M = U diag(lambda) U^H, the flat measure on Hermitian matrices is
// dM = Delta(lambda)^2 d lambda dU (Delta the Vandermonde product), so at fixed
// U the eigenvalues have the density exp(-S(lambda)) Delta(lambda)^2.
//
// A move picks i uniformly and proposes lambda_i' from a density q built from
// the other eigenvalues only: piecewise constant on cells (kCellsPerGap per gap
// between neighbouring others, kCellsPerTail over each tail beyond them) with
// the value of the conditional density at each cell's midpoint. q is the same
// for the move and its reverse, so the Metropolis-Hastings ratio
//   p(lambda') q(lambda) / (p(lambda) q(lambda'))
// makes the move exact; q follows the conditional density closely, so an
// eigenvalue crosses to any part of the spectrum in one move, which
// single-entry updates do only through states of low weight (the wells of the
// broken phase of (1, 0)). Moves keep U, so they are combined with a sampler of
// the whole matrix.
//
// Each sweep of N moves ends with the reflection M -> -M, made with
// probability 1/2: D(-M) = -D(M) and S is even in D, so the reflection keeps
// the weight and the measure, and it is exact. In the broken phase of (1, 0)
// the eigenvalues sit on one side (the term 2 g_2 m_1^2 of S, g_2 < 0, pulls
// them together), and no local move brings the ensemble to the other side,
// where it is equally often; with the reflection <tr M> = 0 as it must be, and
// an order parameter of the symmetry is read from its modulus.
//
// Variates, all from `rng`, per move: u1 -> i, u2 -> the cell, u3 -> the
// position in it, and u4 for the test only when the ratio lies strictly
// between 0 and 1 (a current value outside the cells gives ratio 0: rejected);
// per sweep, after its moves: u5 for the reflection, made when u5 < 1/2.
//
// Guarantees: M stays exactly Hermitian and is left bit for bit unchanged when
// no move of the call was accepted and no reflection made; for (0, 1) a drifted trace is recentred as
// the samplers do (trace_drift.hpp); equal states give equal results.
struct EigenvalueMoveCounts {
  std::int64_t proposed = 0;
  std::int64_t accepted = 0;
  std::int64_t reflections = 0;
};

inline constexpr int kCellsPerGap = 8;
inline constexpr int kCellsPerTail = 32;

// Throws std::invalid_argument unless `dirac` has exactly one matrix and
// sweeps >= 0. A sweep is N moves.
EigenvalueMoveCounts eigenvalue_sweeps(IDiracOperator& dirac, const TraceAction& action, int sweeps, GslRng& rng);

// The same with the canonical action QuarticTraceAction(g_2, g_4).
EigenvalueMoveCounts eigenvalue_sweeps(IDiracOperator& dirac, double g_2, double g_4, int sweeps, GslRng& rng);

}  // namespace mvl
