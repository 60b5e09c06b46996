#pragma once

#include <armadillo>
#include <vector>

#include "montecarlo/trace_deltas.hpp"

namespace mvl {

class IDiracOperator;

// Prices proposals on one operator from cached products, for the length of one
// sampler call.
//
// It holds every product M_x M_y, its trace, every Tr(M_c M_b M_a) and every
// tr M_x, built when the
// object is created, and the list of triples whose Clifford trace
// T(c, b, a, m) passes the cutoff, per matrix m. With these, the first-order
// term of Delta Tr D^4 costs two length-N dot products per contributing triple
// (the entries (j, i) and (i, j) of M_c M_b M_a), instead of four N x N
// products, and the other terms are read off cached entries. The results are
// those of delta_trace_d2 and delta_trace_d4 up to rounding.
//
// accept() writes a proposal into the operator exactly as apply_proposal does
// and refreshes what it touches in O(n N): only rows i, j of M_m M_y and
// columns i, j of M_x M_m change. refresh() recomputes everything, bounding the
// rounding that such updates accumulate. The operator must not be changed by
// anything else while the object is in use.
class IncrementalTraces {
 public:
  explicit IncrementalTraces(IDiracOperator& dirac);

  double delta_trace_d2(const Proposal& proposal) const;
  double delta_trace_d4(const Proposal& proposal) const;

  void accept(const Proposal& proposal);
  void refresh();

 private:
  // A contributing triple (a, b, c) of matrix m, c <= a, with the real
  // coefficients of its term in the first-order sum. With t = T(c, b, a, m),
  // each part of that term has the form Re(t (sigma x + k conj(x))) for signs
  // sigma, k, which equals (sigma + k) Re t Re x - (sigma - k) Im t Im x; as t
  // is real or imaginary, one of the two coefficients always vanishes. The
  // weight 2 of c != a (the triple (c, b, a) is the conjugate) is folded in.
  struct Triple {
    int a, b, c;
    double re_abc, im_abc;  // of p(M_c M_b M_a), times N
    double re_cb, im_cb;    // of p(M_c M_b), times tr M_a
    double re_ca, im_ca;    // of p(M_c M_a), times tr M_b
    double re_ba, im_ba;    // of p(M_b M_a), times tr M_c
    double re_tr, im_tr;    // of Tr(M_c M_b M_a), diagonal proposals only
    double r_a, r_b, r_c;   // weight Re t (s_m s_x + s_y s_z) of r(M_x)
  };

  const arma::cx_mat& product(int x, int y) const { return products[static_cast<std::size_t>(x) * n + y]; }
  arma::cx_mat& product(int x, int y) { return products[static_cast<std::size_t>(x) * n + y]; }
  double product_trace(int x, int y) const { return product_traces[static_cast<std::size_t>(x) * n + y]; }
  std::size_t triple_index(int c, int b, int a) const {
    return (static_cast<std::size_t>(c) * n + static_cast<std::size_t>(b)) * n + static_cast<std::size_t>(a);
  }
  void refresh_product(int x, int y);
  // Fills the pairing tables for `proposal` unless they already hold them.
  void tabulate_pairings(const Proposal& proposal) const;
  // Adds to every Tr(M_c M_b M_a) that contains M_m its change under the
  // proposal; reads the products before they are updated.
  void update_triple_traces(const Proposal& proposal);

  std::vector<arma::cx_mat>& matrices;
  const std::vector<int>& signs;
  int n;
  int matrix_dimension;
  int gamma_dimension;
  std::vector<double> tau;  // Re T(t, m, t, m) at t * n + m
  std::vector<std::vector<Triple>> triples_of;
  std::vector<arma::cx_mat> products;  // M_x M_y at x * n + y
  std::vector<double> product_traces;
  std::vector<double> matrix_traces;
  std::vector<arma::cx_double> triple_traces;  // Tr(M_c M_b M_a) at triple_index(c, b, a)
  // The pairings p of every product and r of every matrix with the last
  // proposal's delta, shared by its pricing and its acceptance; valid until
  // the caches change. Not safe for concurrent calls.
  mutable std::vector<arma::cx_double> product_pairings;
  mutable std::vector<double> matrix_pairings;
  mutable Proposal tabulated{};
  mutable bool pairings_valid = false;
};

}  // namespace mvl
