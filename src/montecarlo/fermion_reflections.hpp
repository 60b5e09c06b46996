#pragma once

#include <cstdint>

#include "dirac/dirac_operator_interface.hpp"
#include "random/gsl_rng.hpp"

namespace mvl {

// Whether the number of negative eigenvalues of D varies between
// configurations of type (p, q): true when p - q = 1 mod 4. For every other
// type the spectrum of D is symmetric about zero at every configuration (for
// even p + q the chirality anticommutes with D; for odd p + q with
// p - q = 3 mod 4 an antiunitary map does), so the count is fixed at half the
// eigenvalues outside the structural kernel. Checked against the spectra of
// random configurations for p + q <= 5 (tests). Where it varies, each value is
// a sector that a continuous path leaves only through a zero of det D, which
// Hamiltonian dynamics under exp(-S) |det' D|^k never reaches for k > 0.
bool has_fermion_sectors(int p, int q);

// One sweep of N exact reflections lambda_i -> -lambda_i of the eigenvalues of
// the single matrix of a type (1, 0) operator, for the weight
// exp(-S) |det D|^k, S = g_2 Tr D^2 + g_4 Tr D^4. Each reflection crosses the
// zero lambda_i = 0 of det D in one step and changes the number of negative
// eigenvalues of M (the sector) by one.
//
// Weight in the eigenvalues. With M = U diag(lambda) U^H the flat measure is
// Delta(lambda)^2 d lambda dU; D = M (x) 1 + 1 (x) M^T has the eigenvalues
// lambda_i + lambda_j, so det D = prod_i 2 lambda_i prod_(i<j) (lambda_i + lambda_j)^2.
// At fixed U, lambda_i -> -lambda_i is an involution of unit Jacobian, so
// the Metropolis ratio is the ratio of densities:
//   exp(-Delta S) prod_(j != i) ((lambda_i - lambda_j) / (lambda_i + lambda_j))^(2 (k - 1)),
// Delta(lambda)^2 giving the power -2 and |det D|^k the power 2k (at k = 1 the
// two cancel). S follows from the power sums m_r = sum lambda^r:
// Tr D^2 = 2 N m_2 + 2 m_1^2, Tr D^4 = 2 N m_4 + 8 m_1 m_3 + 6 m_2^2.
//
// The sweep ends with the reflection M -> -M, made with probability 1/2: it
// keeps S, Delta^2 and |det D| (D(-M) = -D(M)), and maps n_- negative
// eigenvalues to N - n_-, the sectors that the term 2 g_2 m_1^2 of S (g_2 < 0)
// separates most (the eigenvalues gather on one side), which single
// reflections cross only through states of low weight.
//
// Variates, from `rng`, per reflection: u1 -> i, then u2 for the test unless
// the change of -log(weight) is negative; after the N reflections, u3 for
// M -> -M, made when u3 < 1/2. The matrix is decomposed once; after a sweep
// with an accepted reflection it is set to U diag(lambda) U^H, made exactly
// Hermitian, and M -> -M negates every entry exactly; a sweep with neither
// leaves it bit for bit. Returns the single reflections accepted. Throws std::invalid_argument unless the type is
// (1, 0).
std::int64_t fermion_reflections(IDiracOperator& dirac, double g_2, double g_4, int flavours, GslRng& rng);

// One sweep of N independence draws of single eigenvalues of a type (1, 0)
// operator from their conditional density, for the same weight and at fixed
// eigenvectors U. Given the others, lambda_i = x has the density
//   p(x) ~ |2x|^k prod_(j != i) |x - lambda_j|^2 |x + lambda_j|^(2k) exp(-S(x)),
// S(x) from the power sums of the others plus x^r. Its mass lies in the gaps
// of +-lambda_j and of 0, on both sides of zero, and a draw from it moves an
// eigenvalue of the majority sign to where the minority ones sit, which is
// rarely the mirror image -lambda_i of its old place: there the factor
// |x + lambda_j|^(2k) of its neighbours lambda_j ~ lambda_i vanishes, so at
// k >= 2 the reflections above are accepted with a probability that falls
// with N like prod_j ((lambda_i - lambda_j) / (lambda_i + lambda_j))^(2(k-1)).
//
// The proposal q is piecewise constant on 256 equal cells of [-R, R],
// R = 2 max_(j != i) |lambda_j|, each cell weighted by the largest of p at
// its ends and its midpoint; it depends on the other eigenvalues only, which
// the move keeps, so the Metropolis-Hastings test
//   min(1, p(x') q(x) / (p(x) q(x')))
// makes it reversible for p. A current lambda_i outside [-R, R] stays (q
// vanishes there; the move and its reverse both have probability 0), which
// keeps the weight exactly.
//
// Variates, from `rng`, per draw: u1 -> i, u2 -> the cell, u3 -> x within it,
// then, unless lambda_i lies outside [-R, R], u4 for the test (accepted when
// log u4 < log of the ratio). Where no proposal can be built (R = 0, or p
// vanishing at every sample point) the draw ends after u1 and keeps lambda_i. After a sweep with an accepted draw the matrix
// is set to U diag(lambda) U^H, made exactly Hermitian; otherwise it is kept
// bit for bit. Returns the accepted draws that changed the sign of their
// eigenvalue (each changes the sector by one). Throws std::invalid_argument
// unless the type is (1, 0).
std::int64_t fermion_eigenvalue_draws(IDiracOperator& dirac, double g_2, double g_4, int flavours, GslRng& rng);

}  // namespace mvl
