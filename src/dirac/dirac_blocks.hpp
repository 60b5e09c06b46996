#pragma once

#include <armadillo>

namespace mvl {

// Adds coefficient * (M (x) I_N + sign * I_N (x) M^T) to the N^2 x N^2 block
// (row_block, col_block) of `target`, in place and in O(N^3). Rows and columns
// of a block are numbered b N + c. On the block's diagonal both parts meet and
// the coefficient multiplies their sum M(b, b) + sign M(c, c), as in the
// Kronecker assembly, so both assemblies give the same matrix bit for bit.
void add_dirac_term(arma::cx_mat& target, arma::uword row_block, arma::uword col_block, arma::cx_double coefficient,
                    const arma::cx_mat& m, double sign);

}  // namespace mvl
