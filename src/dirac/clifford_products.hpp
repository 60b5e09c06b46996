#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

namespace mvl {

// The odd products of the gammas g_0 .. g_(m-1) of a Clifford, made Hermitian.
// H-type: the p Hermitian single gammas, then every Hermitian product of three or
// more; L-type: i times each anti-Hermitian single gamma, then i times every
// anti-Hermitian product. Products of r gammas are formed in increasing index
// order over the subsets in increasing subset index, and classified by the
// exact Hermitian test. subset_masks[k] has bit j set when g_j is a factor of
// product k; the masks are what make the trace table cheap.
struct CliffordProducts {
  std::vector<arma::cx_mat> products;  // H-type first, then L-type
  std::vector<std::uint64_t> subset_masks;
  int num_h = 0;
  int num_l = 0;
};

CliffordProducts form_clifford_products(const std::vector<arma::cx_mat>& gammas, int p);

// The table Tr(G_i G_j G_k G_l) at ((i n + j) n + k) n + l, with n products of
// side d. Exact: see the definition for why only n^3 entries are non-zero.
std::vector<arma::cx_double> four_fold_clifford_traces(const CliffordProducts& products, int gamma_dimension);

}  // namespace mvl
