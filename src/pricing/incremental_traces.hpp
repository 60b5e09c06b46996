#pragma once

#include <armadillo>
#include <utility>
#include <vector>

#include "pricing/planar_kernels.hpp"
#include "pricing/trace_deltas.hpp"

namespace mvl {

class IDiracOperator;

// Prices proposals on one operator from cached products, for the length of one
// sampler call.
//
// It holds a copy of every M_x and every product M_x M_y in planar layout, the
// traces tr M_x, Re tr(M_x M_y) and Tr(M_c M_b M_a), and, per matrix m, the
// terms of the first-order part of Delta Tr D^4 that a proposal on m needs,
// with the Clifford-trace coefficients folded into real weights and terms that
// read the same numbers merged. With these, each contributing triple costs at
// most two length-N dot products (the entries (j, i) of M_c M_b M_a and of its
// adjoint), instead of four N x N products, and the other terms are read off
// cached entries. The results are those of delta_trace_d2 and delta_trace_d4
// up to rounding.
//
// accept() writes a proposal into the operator exactly as apply_proposal does
// and refreshes what it touches in O(n N + n^2): only columns i, j of M_x M_m
// and rows i, j of M_m M_y change, and M_m M_y = (M_y M_m)^dagger.
// refresh() recomputes everything, bounding the rounding that such updates
// accumulate. The operator must not be changed by anything else while the
// object is in use.
//
// To keep the products from one sampler call to the next, adopt() checks
// that an operator has the type and size the object was built for and
// matrices equal, bit for bit, to its own copies (the ones its products were
// formed from), in O(n N^2) reads, and if so prices that operator from then
// on. Any change made from outside in between (edited or replaced matrices, a
// restored checkpoint, eigenvalue moves, another operator) fails the check.
class IncrementalTraces {
 public:
  explicit IncrementalTraces(IDiracOperator& dirac);

  // True, and bound to `dirac`, when the cached products are those of its
  // matrices; false, and unchanged, otherwise.
  bool adopt(IDiracOperator& dirac);

  double delta_trace_d2(const Proposal& proposal) const;
  double delta_trace_d4(const Proposal& proposal) const;

  void accept(const Proposal& proposal);
  void refresh();

 private:
  // The first-order sum F of a proposal on M_m, grouped by the numbers each
  // term reads. With p(X) = Tr(delta X) (over 2 Re dz on the diagonal) and
  // r(X) = Re p(X):
  //   tr M_z Re(w p(M_x M_y))           per pair x <= y, as p(M_y M_x) = conj p(M_x M_y);
  //   r(M_x) coefficient Re tr(M_y M_z) per (x, pair y <= z);
  //   Re(w p(M_c M_b M_a))              per contributing triple, c <= a;
  //   Re(w Tr(M_c M_b M_a))             per triple, diagonal proposals only.
  // Off the diagonal, p(X) = dz X(j, i) + conj(dz X^dagger(j, i)), and
  // (M_c M_b M_a)^dagger = M_a M_b M_c: the triple term becomes
  // Re(dz (w X(j, i) + conj(w) X^dagger(j, i))), one entry of each ordered
  // triple (c, b, a) and (a, b, c), or Re(dz 2 Re(w) X(j, i)) for c = a.
  // A term with coefficients (re, im) adds re Re q + im Im q = Re((re - i im) q).
  struct PairTerm {
    std::size_t product;  // offset of M_x M_y
    int trace;            // z
    double re, im;
  };
  struct TracedPairTerm {
    int matrix, pair;  // x, y n + z
    double coefficient;
  };
  struct TripleTraceTerm {
    std::size_t triple;  // triple_index(c, b, a)
    double re, im;
  };
  struct FirstOrderTerms {
    std::vector<PairTerm> pairs;
    std::vector<TracedPairTerm> traced_pairs;
    planar::ProductTerms triples;          // scaled M_c and M_b M_a, c <= a
    planar::ProductTerms ordered_triples;  // both orders, for i != j
    std::vector<TripleTraceTerm> triple_traces;
  };
  void collect_first_order_terms(const std::vector<arma::cx_double>& clifford_traces);

  std::size_t matrix_offset(int x) const { return static_cast<std::size_t>(x) * slot; }
  std::size_t scaled_column_offset(int x) const { return static_cast<std::size_t>(x) * slot; }
  std::size_t product_offset(int x, int y) const {
    return (static_cast<std::size_t>(n) + static_cast<std::size_t>(x) * n + static_cast<std::size_t>(y)) * slot;
  }
  // Entry (r, s) of the planar matrix at `offset`.
  arma::cx_double entry(std::size_t offset, arma::uword r, arma::uword s) const {
    const double* column = store.data() + offset + column_stride * s;
    return {column[r], column[padded + r]};
  }
  double real_trace(std::size_t offset) const;
  std::size_t pair_index(int x, int y) const { return static_cast<std::size_t>(x) * n + static_cast<std::size_t>(y); }
  std::size_t triple_index(int c, int b, int a) const {
    return (static_cast<std::size_t>(c) * n + static_cast<std::size_t>(b)) * n + static_cast<std::size_t>(a);
  }
  void store_matrix(int x);
  void store_product(int x, int y, const arma::cx_mat& product);
  // Where a proposal's pairings read a planar matrix, and its dz.
  struct PairingSite {
    std::size_t at_ji, at_ij;  // offsets of the real parts of X(j, i) and X(i, j)
    double u, v;               // Re dz, Im dz
    bool diagonal;
  };
  PairingSite pairing_site(const Proposal& proposal) const;
  // p(X) of the planar matrix X at `offset`, and r(M_x).
  arma::cx_double pairing(std::size_t offset, const PairingSite& site) const;
  double matrix_pairing(int x, const PairingSite& site) const;
  // Fills the table of p(M_x M_y) for `proposal`.
  void tabulate_pairings(const Proposal& proposal);
  // Adds to every Tr(M_c M_b M_a) that contains M_m its change under the
  // proposal; reads the products before they are updated.
  void update_triple_traces(const Proposal& proposal);
  // Writes rows i and j of M_m M_y after columns i and j of M_y M_m changed.
  void update_product_rows(const Proposal& proposal);

  std::vector<arma::cx_mat>* matrices;  // of the operator being priced (see adopt)
  std::vector<int> signs;
  std::pair<int, int> type;
  int n;
  int matrix_dimension;
  int gamma_dimension;
  std::size_t padded;         // rows of a planar column
  std::size_t slot;           // doubles per planar column, 2 padded
  std::size_t column_stride;  // doubles from column s to column s + 1 of a matrix
  // M_x at matrix_offset(x) and M_x M_y at product_offset(x, y), their
  // columns interleaved: column s of every matrix, then column s + 1. The
  // columns i of all products, which a proposal reads, are thus contiguous.
  planar::Store store;
  // One column of each M_x, scaled for the proposal being priced.
  mutable planar::Store scaled_columns;
  std::vector<double> tau;    // Re T(t, m, t, m) at t n + m
  std::vector<FirstOrderTerms> first_order_terms;  // per m
  std::vector<double> product_traces;              // Re tr(M_x M_y) at x n + y
  std::vector<double> matrix_traces;
  std::vector<arma::cx_double> triple_traces;  // Tr(M_c M_b M_a) at triple_index(c, b, a)
  // p(M_x M_y) for x <= y at x n + y, for the proposal being accepted.
  std::vector<arma::cx_double> product_pairings;
  // r(M_x) for the proposal being priced. Not safe for concurrent calls.
  mutable std::vector<double> matrix_pairings;
};

}  // namespace mvl
