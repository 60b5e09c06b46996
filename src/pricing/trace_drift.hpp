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
// kTraceDriftLimit bounds t / max(1, s): at 3 the closed traces keep about 12
// digits (10^8 proposals of type (1, 1), N = 3 stay within 1e-12 of the
// spectrum's sums). A chain started from the identity has t = 1; a random walk
// of the trace by 2 takes about 3 N / (scale^2 acceptance) sweeps (some 2000
// sweeps at N = 10 and the default scale 0.2), so short runs never see a
// recentring; past it, (tr M / N) 1 is subtracted, which changes D only by
// rounding.
inline constexpr double kTraceDriftLimit = 3.0;

// Subtracts (tr M / N) 1 from the Hermitian matrix M when |tr M / N| exceeds
// kTraceDriftLimit max(1, s); returns whether it did. The diagonal stays real.
bool recentre_drifted_trace(arma::cx_mat& matrix);

}  // namespace mvl
