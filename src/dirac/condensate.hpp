#pragma once

#include <armadillo>

#include "dirac/dirac_operator_interface.hpp"

namespace mvl {

// The condensate of the H-type matrices: the vector
//
//   c_k = Tr M_k / N,   k = 0 .. n_H - 1,
//
// one component per H-type product. The trace mode of M_k enters D as
// 2 (Tr M_k / N) Gamma_k (x) 1 (x) 1 for an H-type product and cancels in the
// commutator of an L-type one, so only the H-type trace modes are physical.
// The action is even in D, and D -> -D (every M_k -> -M_k) sends c to -c; its
// length |c| is the order parameter of the phases that break that symmetry
// and the rotations of c that unitary conjugations of the spinor space induce.
// Every M_k is Hermitian, so its trace is real: the imaginary part, exactly 0
// in exact arithmetic, is dropped.
arma::vec condensate(const IDiracOperator& dirac);

}  // namespace mvl
