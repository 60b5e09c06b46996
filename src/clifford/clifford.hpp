#pragma once

#include <armadillo>
#include <vector>

namespace mvl {

// Gamma matrices of the Clifford algebra of signature (p, q).
//
// Guarantees after construction with p + q = m >= 1:
//  - m gammas, each of side d = 2^floor(m/2);
//  - the first p are Hermitian and square to +I, the last q are anti-Hermitian
//    and square to -I, and distinct gammas anticommute;
//  - every gamma and the chirality have one non-zero entry per row and column,
//    each exactly 0, +-1 or +-i, so products of them are exact in floating point;
//  - chirality = i^(s(s+1)/2) g_0 g_1 ... g_(m-1) with s = (q - p) mod 8; for
//    even m it is a Hermitian involution anticommuting with every gamma, for odd
//    m it is +I (m mod 4 = 1) or -I (m mod 4 = 3).
// The signature (0, 0) gives the empty algebra: no gammas, d = 1, chirality I_1.
//
// The matrices are Kronecker products of the elementary blocks (2,0), (0,2),
// (1,1), (1,0) and (0,1), reordered so that the Hermitian gammas come first.
class Clifford {
 public:
  // Throws std::invalid_argument for a negative p or q, or for p + q above
  // get_max_clifford_mode(); std::bad_alloc when the matrices cannot fit in memory.
  Clifford(int p, int q);

  int get_p() const { return p; }
  int get_q() const { return q; }
  int get_gamma_dimension() const { return gamma_dimension; }
  const std::vector<arma::cx_mat>& get_gamma_matrices() const { return gammas; }
  const arma::cx_mat& get_chirality() const { return chirality; }

 private:
  // Elementary block number `mode` (0 to 4); throws std::runtime_error otherwise.
  explicit Clifford(int mode);

  // Replaces *this by its graded tensor product with `other`.
  void tensor_product(const Clifford& other);

  int p;
  int q;
  int gamma_dimension;
  std::vector<arma::cx_mat> gammas;
  arma::cx_mat chirality;
};

// The largest p + q that a Clifford may be built for (16 at load). The setting
// is process-wide and unchecked: 0 or a negative value refuses every non-empty
// signature. It guards against the exponential growth of d = 2^floor((p+q)/2).
int get_max_clifford_mode();
void set_max_clifford_mode(int max_mode);

}  // namespace mvl
