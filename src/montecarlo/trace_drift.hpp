#pragma once

#include <armadillo>

namespace mvl {

// The trace of an L-type matrix does not enter D: M -> M + c 1 adds c (1 (x) 1 - 1 (x) 1) = 0
// to its term. Nothing in the weight holds it, so single-entry updates let it
// random-walk without bound. The traces of D are formed from the M_k, and a
// shift t = tr M / N costs precision: the closed formulas for Tr D^4 cancel terms
// of size t^4 against each other, so their relative error grows like
// eps (t / s)^4, with s the root-mean-square eigenvalue of M - t 1.
//
// kTraceDriftLimit bounds t / max(1, s). A chain started from the identity has
// t = 1 and needs of the order of 10^3 N sweeps of random walk before it gets
// there, so short runs never see a recentring; past it, (tr M / N) 1 is
// subtracted, which changes D only by rounding.
inline constexpr double kTraceDriftLimit = 8.0;

// Subtracts (tr M / N) 1 from the Hermitian matrix M when |tr M / N| exceeds
// kTraceDriftLimit max(1, s); returns whether it did. The diagonal stays real.
bool recentre_drifted_trace(arma::cx_mat& matrix);

}  // namespace mvl
