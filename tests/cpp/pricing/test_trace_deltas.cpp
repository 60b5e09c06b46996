// Checks of delta_trace_d2 and delta_trace_d4 against the traces recomputed
// after the proposal has been written into the operator: once through the
// closed formulas trace_d2 / trace_d4 and once through the explicit matrix D
// of side d N^2.

#include <gtest/gtest.h>

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <complex>
#include <memory>
#include <ostream>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dirac/dirac_operator.hpp"
#include "operator_cases.hpp"
#include "pricing/trace_deltas.hpp"
#include "random/gsl_rng.hpp"
#include "tolerances.hpp"

namespace {

using mvl::test::kRelativeTraceTolerance;

using Signature = mvl::test::OperatorCase;
using mvl::test::operator_case_name;

// Tr D^2 and Tr D^4 of an explicit Hermitian matrix: Tr(A B) = sum_kl A_kl B_lk.
double explicit_trace_d2(const arma::cx_mat& d) { return std::real(arma::accu(d % d.st())); }
double explicit_trace_d4(const arma::cx_mat& d) {
  const arma::cx_mat d2 = d * d;
  return std::real(arma::accu(d2 % d2.st()));
}

struct Traces {
  double closed_d2;
  double closed_d4;
  double explicit_d2;
  double explicit_d4;
};

Traces all_traces(const mvl::DiracOperator& dirac) {
  const arma::cx_mat d = dirac.build_dirac_matrix();
  return {dirac.trace_d2(), dirac.trace_d4(), explicit_trace_d2(d), explicit_trace_d4(d)};
}

// The rounding of a trace difference lives at the size of the traces
// themselves; the floor of 1 covers D = 0 (N = 1 with only L-type matrices),
// the entries of the matrices being of order one.
double trace_scale(double before, double after, double delta) {
  return std::max({std::abs(before), std::abs(after), std::abs(delta), 1.0});
}

bool identical(const arma::cx_mat& a, const arma::cx_mat& b) {
  if (a.n_rows != b.n_rows || a.n_cols != b.n_cols) return false;
  for (arma::uword k = 0; k < a.n_elem; ++k) {
    if (a(k).real() != b(k).real() || a(k).imag() != b(k).imag()) return false;
  }
  return true;
}

class TraceDeltas : public testing::TestWithParam<Signature> {
 protected:
  void SetUp() override {
    const Signature s = GetParam();
    dirac = std::make_unique<mvl::DiracOperator>(s.p, s.q, s.dim);
    const std::uint32_t seed = 7919u + 100u * static_cast<std::uint32_t>(s.p) + 10u * static_cast<std::uint32_t>(s.q) +
                               static_cast<std::uint32_t>(s.dim);
    mvl::GslRng matrix_rng(seed);
    dirac->randomize(matrix_rng);
    make_proposals(seed + 1u);
  }

  // For each sign present, one matrix of that sign, with a diagonal proposal
  // and (N >= 2) an off-diagonal one; dz has both parts in [-1, 1], the
  // imaginary part of a diagonal proposal included (it must be ignored).
  void make_proposals(std::uint32_t seed) {
    mvl::GslRng rng(seed);
    const int n_side = dirac->get_matrix_dimension();
    const int num_h = dirac->get_num_h();
    const int num_l = dirac->get_num_l();
    auto draw_index = [&](int count) { return static_cast<int>(rng.uniform() * count); };
    auto draw_dz = [&]() {
      const double re = 2.0 * rng.uniform() - 1.0;
      const double im = 2.0 * rng.uniform() - 1.0;
      return arma::cx_double(re, im);
    };
    const std::pair<int, int> ranges[] = {{0, num_h}, {num_h, num_l}};
    for (const auto& [first, count] : ranges) {
      if (count == 0) continue;
      const int m = first + draw_index(count);
      const int i = draw_index(n_side);
      proposals.push_back({m, i, i, draw_dz()});
      if (n_side >= 2) {
        const int row = draw_index(n_side);
        const int column = (row + 1 + draw_index(n_side - 1)) % n_side;
        proposals.push_back({m, row, column, draw_dz()});
      }
    }
  }

  std::unique_ptr<mvl::DiracOperator> dirac;
  std::vector<mvl::Proposal> proposals;
};

TEST_P(TraceDeltas, MatchRecomputedTracesAndExplicitMatrix) {
  ASSERT_FALSE(proposals.empty());
  std::vector<arma::cx_mat>& matrices = *dirac->get_matrices();
  const std::vector<arma::cx_mat> original = matrices;
  const Traces before = all_traces(*dirac);

  for (const mvl::Proposal& proposal : proposals) {
    SCOPED_TRACE("m=" + std::to_string(proposal.m) + " i=" + std::to_string(proposal.i) +
                 " j=" + std::to_string(proposal.j) + " sign=" + std::to_string((*dirac->get_signs())[proposal.m]));
    const double d2 = mvl::delta_trace_d2(*dirac, proposal.m, proposal.i, proposal.j, proposal.dz);
    const double d4 = mvl::delta_trace_d4(*dirac, proposal.m, proposal.i, proposal.j, proposal.dz);
    // The operator is only read.
    for (std::size_t k = 0; k < matrices.size(); ++k) ASSERT_TRUE(identical(matrices[k], original[k]));

    matrices[proposal.m] += mvl::test::proposal_delta(proposal, dirac->get_matrix_dimension());
    const Traces after = all_traces(*dirac);
    matrices[proposal.m] = original[proposal.m];

    // Relative to the size of the traces.
    const double scale2 = trace_scale(before.closed_d2, after.closed_d2, d2);
    const double scale4 = trace_scale(before.closed_d4, after.closed_d4, d4);
    EXPECT_NEAR(d2, after.closed_d2 - before.closed_d2, kRelativeTraceTolerance * scale2);
    EXPECT_NEAR(d4, after.closed_d4 - before.closed_d4, kRelativeTraceTolerance * scale4);
    EXPECT_NEAR(d2, after.explicit_d2 - before.explicit_d2, kRelativeTraceTolerance * scale2);
    EXPECT_NEAR(d4, after.explicit_d4 - before.explicit_d4, kRelativeTraceTolerance * scale4);
  }
}

TEST_P(TraceDeltas, ZeroChangeGivesExactlyZero) {
  for (const mvl::Proposal& proposal : proposals) {
    EXPECT_EQ(mvl::delta_trace_d2(*dirac, proposal.m, proposal.i, proposal.j, 0.0), 0.0);
    EXPECT_EQ(mvl::delta_trace_d4(*dirac, proposal.m, proposal.i, proposal.j, 0.0), 0.0);
  }
}

TEST_P(TraceDeltas, DiagonalIgnoresImaginaryPart) {
  for (const mvl::Proposal& proposal : proposals) {
    if (proposal.i != proposal.j) continue;
    const double re = proposal.dz.real();
    for (const double im : {0.0, 0.75, -3.0}) {
      const arma::cx_double changed(re, im);
      EXPECT_EQ(mvl::delta_trace_d2(*dirac, proposal.m, proposal.i, proposal.i, changed),
                mvl::delta_trace_d2(*dirac, proposal.m, proposal.i, proposal.i, proposal.dz));
      EXPECT_EQ(mvl::delta_trace_d4(*dirac, proposal.m, proposal.i, proposal.i, changed),
                mvl::delta_trace_d4(*dirac, proposal.m, proposal.i, proposal.i, proposal.dz));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllSmallSignatures, TraceDeltas, testing::ValuesIn(mvl::test::small_operator_cases({1, 2, 3, 4})),
                         operator_case_name);

// With N = 1 the L-type term M (x) 1 - 1 (x) M^T vanishes, so a change of an
// L-type matrix leaves D as it is.
TEST(TraceDeltasScalar, LTypeChangeLeavesTracesUnchanged) {
  for (int mode = 1; mode <= 5; ++mode) {
    for (int q = 1; q <= mode; ++q) {
      const int p = mode - q;
      SCOPED_TRACE("p=" + std::to_string(p) + " q=" + std::to_string(q));
      mvl::DiracOperator dirac(p, q, 1);
      mvl::GslRng rng(4001u + static_cast<std::uint32_t>(10 * p + q));
      dirac.randomize(rng);
      const double scale4 = std::max(std::abs(dirac.trace_d4()), 1.0);
      for (int m = dirac.get_num_h(); m < dirac.get_num_matrices(); ++m) {
        const arma::cx_double dz(2.0 * rng.uniform() - 1.0, 0.0);
        EXPECT_EQ(mvl::delta_trace_d2(dirac, m, 0, 0, dz), 0.0);
        EXPECT_NEAR(mvl::delta_trace_d4(dirac, m, 0, 0, dz), 0.0, kRelativeTraceTolerance * scale4);
      }
    }
  }
}

}  // namespace
