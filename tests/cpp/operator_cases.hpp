#pragma once

// Tables of operator types and sizes for value-parameterised tests, and the
// change a proposal makes, written out as a matrix.

#include <gtest/gtest.h>

#include <armadillo>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "pricing/trace_deltas.hpp"

namespace mvl::test {

struct OperatorCase {
  int p;
  int q;
  int dim;
};

inline void PrintTo(const OperatorCase& c, std::ostream* os) { *os << "(" << c.p << ", " << c.q << ") N=" << c.dim; }

inline std::string operator_case_name(const testing::TestParamInfo<OperatorCase>& info) {
  return "p" + std::to_string(info.param.p) + "q" + std::to_string(info.param.q) + "N" + std::to_string(info.param.dim);
}

// Every signature with 1 <= p + q <= max_mode, each with every size in dims.
inline std::vector<OperatorCase> small_operator_cases(std::initializer_list<int> dims, int max_mode = 5) {
  std::vector<OperatorCase> cases;
  for (int mode = 1; mode <= max_mode; ++mode) {
    for (int p = 0; p <= mode; ++p) {
      for (int dim : dims) cases.push_back({p, mode - p, dim});
    }
  }
  return cases;
}

// dz E_ij + conj(dz) E_ji, or 2 Re(dz) E_ii on the diagonal.
inline arma::cx_mat proposal_delta(const Proposal& proposal, arma::uword dim) {
  arma::cx_mat delta(dim, dim, arma::fill::zeros);
  if (proposal.i != proposal.j) {
    delta(proposal.i, proposal.j) = proposal.dz;
    delta(proposal.j, proposal.i) = std::conj(proposal.dz);
  } else {
    delta(proposal.i, proposal.i) = 2.0 * proposal.dz.real();
  }
  return delta;
}

}  // namespace mvl::test
