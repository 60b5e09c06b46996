#pragma once

// Tolerances shared by the numerical tests. Each states what it bounds.
namespace mvl::test {

// Relative difference between a closed formula and the same trace taken from
// the explicit Dirac matrix, or between an incremental change and the
// recomputed difference; both are sums of O(n^4 N^4) rounded terms.
constexpr double kRelativeTraceTolerance = 1e-11;

// Relative difference between a directional derivative of S taken from the
// gradient and the same derivative from a five-point stencil of the closed
// formulas (exact for a quartic, so only rounding remains), relative to the
// size of the terms of S at which the stencil rounds.
constexpr double kRelativeGradientTolerance = 1e-11;

// Largest entry difference between a leapfrog trajectory run forward and back
// and its start, relative to the largest entry: a few hundred steps, each
// rounding every entry a few times.
constexpr double kRelativeReversibilityTolerance = 1e-12;

// How many standard errors a Monte Carlo estimate may lie from an exact value
// (seeded chains; 4 sigma is exceeded with probability 6e-5).
constexpr double kStatisticalSigmas = 4.0;

// Absolute difference between an entry of the assembled Dirac matrix and the
// same entry summed directly from its definition, for matrices of unit-scale
// Gaussian entries: each entry is a sum of at most n = 16 such terms, each
// rounded once.
constexpr double kAbsoluteDiracEntryTolerance = 1e-13;

// Absolute error of an eigenvalue of a Dirac matrix whose entries are exactly
// 0, +-2 or +-2i (a freshly constructed operator); the eigenvalues are of
// order one, so this is some hundred ulps of the spectral radius.
constexpr double kAbsoluteEigenvalueTolerance = 1e-12;

// Largest difference between a structured spectrum and the Hermitian
// eigen-solver's, relative to the largest eigenvalue magnitude.
constexpr double kSpectrumTolerance = 1e-10;

// Largest entry of the difference between the matrix-free product D V (or
// D^2 V) and the dense product, relative to the largest entry of the dense
// one: each entry is a sum of O(n d N) rounded products taken in another order.
constexpr double kRelativeMatrixFreeTolerance = 1e-12;

// Heat-kernel sums z^H D^(2r) e^(-t D^2) z from a Lanczos run that exhausted
// its Krylov space (so the Gauss rule is exact) against the same sums from the
// eigen-decomposition, relative to the exact value: both round each of some
// hundred terms a few times.
constexpr double kRelativeQuadratureTolerance = 1e-10;

// Chebyshev moments from the three-term recurrence on D against cos(n arccos x)
// at the exact eigenvalues, relative to |z|^2 (|T_n| <= 1 on the spectrum, and
// the recurrence is stable there), for n below 64.
constexpr double kRelativeChebyshevTolerance = 1e-10;

// Absolute difference between log |det' D' / det' D| of a single-entry change
// from the matrix determinant lemma (or the spectrum of D') and the difference
// of log |det| of the two dense matrices by LU, for unit-scale Gaussian
// matrices at N <= 4: sums of d N^2 logarithms, each rounded to some ulps of
// its size; also bounds the kept D^{-1} against a fresh inverse after some
// dozens of Woodbury updates, relative to its largest entry.
constexpr double kAbsoluteLogDeterminantTolerance = 1e-9;

// Difference between a directional derivative of -k log |det' D| from the
// fermion force and its central difference with step 1e-5 (truncation about
// 1e-10 of the derivative's scale, rounding of log |det| about 1e-14 / 1e-5),
// relative to 1 + |derivative|, for unit-scale Gaussian matrices at N = 3.
constexpr double kRelativeFermionForceTolerance = 1e-6;

// Relative residual to which the pseudofermion tests solve D^2 X = B: near the
// rounding of a product with D^2 of unit-scale matrices at N <= 4, so that
// CG's recurrence residual and the true one agree; the true residual
// |B - D^2 X| / |B| from the dense D is checked against ten times this.
constexpr double kPseudofermionSolveTolerance = 1e-12;

}  // namespace mvl::test
