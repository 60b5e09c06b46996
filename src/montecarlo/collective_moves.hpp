#pragma once

#include <cstdint>

#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/trace_action.hpp"
#include "random/gsl_rng.hpp"

namespace mvl {

// Collective moves: updates of one real coordinate that moves every entry of
// D at once, drawn from its exact conditional distribution, for any action
// S = F(Tr D^2) + g_4 Tr D^4 (trace_action.hpp) with g_4 > 0: the canonical
// F = g_2 Tr D^2 or a tabulated multicanonical weight W(Tr D^2).
//
// The trace mode of an H-type matrix. Write M_k = A + t 1 with A traceless
// and t = tr M_k / N. D changes with t by 2 t Gamma_k (x) 1 (x) 1
// (= G, say, times 2t; G^2 = 1, Tr G = 0 on the d N^2 dimensional space), so
// with D_A the operator at t = 0
//   Tr D^2(t) = Tr D_A^2 + kappa t^2,                kappa = 4 d N^2,
//   Tr D^4(t) = Tr D_A^4 + e_1 t + e_2 t^2 + e_4 t^4,
//     e_1 = 8 Tr(D_A^3 G), from the traces tr(M_a M_b M_c) of the triples
//           with Tr(G_a G_b G_c G_k) != 0 (collective_moves.cpp),
//     e_2 = 4 (4 Tr D_A^2 + 2 Tr(D_A G D_A G)),
//           Tr(D_A G D_A G) = d sum_j eps_kj Tr X_j^2, eps_kj = Tr(G_k G_j G_k G_j) / d = +-1,
//           Tr X_j^2 = 2 N tr M_j^2 + 2 s_j (tr M_j)^2,
//     e_4 = 16 d N^2,
// and the odd terms Tr(D_A G) t and Tr(D_A G^3) t^3 vanish with tr A = 0
// (Tr(D_A G) = d Tr X_k = 2 d N tr A). The flat measure on M_k is
// translation-invariant, so t has the conditional density
//   p(t) ~ exp(-F(Tr D^2(t)) - g_4 Tr D^4(t)),
// a quartic in t for the canonical action: a double well where the trace
// mode condenses.
//
// The dilatation. D -> r D (every M_k -> r M_k) acts on the dof = n N^2 - n_L
// coordinates that D depends on (the trace of an L-type matrix drops out of
// D); moving along the orbit of the group of dilatations from its Haar measure
// dr / r keeps the weight when r is drawn from r^dof p(r x) dr / r
// (a generalised Gibbs step). In the variable tau = r^2 Tr D^2 (the new
// Tr D^2) with kappa_4 = Tr D^4 / (Tr D^2)^2, a function of the ray alone,
//   p(tau) ~ tau^(dof/2 - 1) exp(-F(tau) - g_4 kappa_4 tau^2).
//
// Each draw is an independence Metropolis-Hastings step: the proposal is a
// piecewise constant density on 512 equal cells with the value of p at each
// cell's midpoint, over a range in the intrinsic coordinate (t, or tau) that
// holds the mass (beyond bounds that the cubic, quartic and slope terms give,
// p decreases; the tails run out to where log p has fallen by 60 from its
// largest value on a grid). The proposal depends on the ray or the line only,
// not on the point on it, so the test p(x') q(x) / (p(x) q(x')) makes the
// step exact; with q close to p it accepts nearly always, and t crosses the
// barrier between the wells of the trace mode in one step. A current point
// outside the cells is never left (ratio 0), as exactness requires.
//
// A round of collective moves: the trace mode of every H-type matrix in index
// order, then one dilatation. Variates, all from `rng`: three per move (the
// cell, the position in it, the test), drawn whether or not the test needs
// the last one, so that the variates used depend only on the number of moves.
// A dilatation of D = 0 (Tr D^2 = 0) is skipped, its three variates drawn.
//
// Guarantees: every M_k stays exactly Hermitian (a real shift of the
// diagonal, a real scale); a rejected move leaves the matrices bit for bit as
// they were; equal states and generators give equal results.
struct CollectiveMoveCounts {
  std::int64_t trace_proposed = 0;
  std::int64_t trace_accepted = 0;
  std::int64_t dilatations_proposed = 0;
  std::int64_t dilatations_accepted = 0;
};

// The traces along the line M_k = A + t 1 (A = M_k - (tr M_k / N) 1), as the
// class comment gives them: Tr D^2(t) = d2_at_zero + kappa t^2,
// Tr D^4(t) = d4_at_zero + e_1 t + e_2 t^2 + e_4 t^4.
struct TraceModeLine {
  double trace_mode;  // t of the current M_k
  double d2_at_zero, kappa;
  double d4_at_zero, e_1, e_2, e_4;

  double trace_d2(double t) const { return d2_at_zero + kappa * t * t; }
  double trace_d4(double t) const { return d4_at_zero + t * (e_1 + t * (e_2 + t * t * e_4)); }
};

// The line of the H-type matrix k of `dirac` (std::invalid_argument unless
// 0 <= k < n_H); d4_at_zero from the closed Tr D^4 of `dirac` less the
// polynomial's terms at its trace mode (the moves need it only up to a
// constant and skip it).
TraceModeLine trace_mode_line(const IDiracOperator& dirac, int k);

// n N^2 - n_L: the real coordinates of the M_k that D depends on.
std::int64_t dilatation_degrees_of_freedom(const IDiracOperator& dirac);

// `rounds` rounds of collective moves (the class comment) under `action`.
// Throws std::invalid_argument for rounds < 0 or action.coupling_d4() <= 0.
CollectiveMoveCounts collective_moves(IDiracOperator& dirac, const TraceAction& action, int rounds, GslRng& rng);

// The same with the canonical action QuarticTraceAction(g_2, g_4).
CollectiveMoveCounts collective_moves(IDiracOperator& dirac, double g_2, double g_4, int rounds, GslRng& rng);

}  // namespace mvl
