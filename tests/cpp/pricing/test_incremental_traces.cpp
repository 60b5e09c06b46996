// The incremental pricing of proposals against the stand-alone functions it
// replaces on the sampler's hot path, proposal by proposal and chain by chain.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dirac/dirac_operator.hpp"
#include "montecarlo/metropolis.hpp"
#include "operator_cases.hpp"
#include "pricing/incremental_traces.hpp"
#include "pricing/trace_deltas.hpp"
#include "random/gsl_rng.hpp"
#include "tolerances.hpp"

namespace mvl {
namespace {

using Case = test::OperatorCase;
using test::operator_case_name;

// Relative to the largest of the two values and the trace they change, the
// scale on which their rounding errors live.
void expect_close(double fast, double reference, double scale) {
  EXPECT_NEAR(fast, reference, test::kRelativeTraceTolerance * std::max({std::abs(reference), scale, 1.0}));
}

class IncrementalPricing : public testing::TestWithParam<Case> {};

// Random states, random proposals on every matrix, diagonal and off-diagonal,
// each accepted afterwards so the caches are exercised through their updates.
TEST_P(IncrementalPricing, MatchesStandAloneFunctionsAlongAcceptedProposals) {
  const Case c = GetParam();
  DiracOperator dirac(c.p, c.q, c.dim);
  GslRng rng(1234u + static_cast<unsigned>(c.p * 10 + c.q));
  dirac.randomize(rng);
  IncrementalTraces cache(dirac);
  const int n = dirac.get_num_matrices();
  for (int step = 0; step < 40; ++step) {
    Proposal proposal = draw_proposal(rng, n, c.dim, 0.7);
    if (step % 5 == 0) proposal.j = proposal.i;  // make sure both kinds occur
    const double d2 = delta_trace_d2(dirac, proposal.m, proposal.i, proposal.j, proposal.dz);
    const double d4 = delta_trace_d4(dirac, proposal.m, proposal.i, proposal.j, proposal.dz);
    expect_close(cache.delta_trace_d2(proposal), d2, dirac.trace_d2());
    expect_close(cache.delta_trace_d4(proposal), d4, dirac.trace_d4());
    cache.accept(proposal);
  }
  // The accepted proposals reached the operator exactly as apply_proposal writes them.
  IncrementalTraces rebuilt(dirac);
  const Proposal probe{n - 1, 0, c.dim - 1, arma::cx_double(0.3, -0.2)};
  expect_close(cache.delta_trace_d4(probe), rebuilt.delta_trace_d4(probe), dirac.trace_d4());
}

INSTANTIATE_TEST_SUITE_P(AllSignatures, IncrementalPricing, testing::ValuesIn(test::small_operator_cases({1, 2, 4})),
                         operator_case_name);
// Sides whose columns are padded, that span several blocks of four rows, and
// one beyond the unrolled sizes.
INSTANTIATE_TEST_SUITE_P(LargerSides, IncrementalPricing,
                         testing::Values(Case{1, 1, 5}, Case{1, 3, 7}, Case{0, 3, 10}, Case{2, 0, 13}, Case{1, 0, 33}),
                         operator_case_name);

// Whole chains: the same seed gives the same accept/reject decisions, so the
// same rates, and matrices equal up to rounding. With N = 1 an L-type matrix
// does not enter D: its Delta S is 0 exactly, but the formulas leave a
// rounding residue whose sign decides whether u6 is drawn, so chains may
// legitimately part there; those cases are left out.
class IncrementalChain : public testing::TestWithParam<Case> {};

TEST_P(IncrementalChain, FollowsTheReferenceSampler) {
  const Case c = GetParam();
  DiracOperator fast_dirac(c.p, c.q, c.dim), reference_dirac(c.p, c.q, c.dim);
  GslRng start_rng(99u);
  fast_dirac.randomize(start_rng);
  GslRng same_start(99u);
  reference_dirac.randomize(same_start);

  Metropolis fast(-2.0, 1.0, 0.3, 3, 2024u, Pricing::incremental);
  Metropolis reference(-2.0, 1.0, 0.3, 3, 2024u, Pricing::reference);
  for (int call = 0; call < 3; ++call) {
    ASSERT_EQ(fast.update_dirac(fast_dirac), reference.update_dirac(reference_dirac)) << "call " << call;
    for (int k = 0; k < fast_dirac.get_num_matrices(); ++k) {
      const arma::cx_mat& a = (*fast_dirac.get_matrices())[k];
      const arma::cx_mat& b = (*reference_dirac.get_matrices())[k];
      EXPECT_LE(arma::abs(a - b).max(), test::kRelativeTraceTolerance * std::max(1.0, arma::abs(b).max()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SeveralSignatures, IncrementalChain,
                         testing::Values(Case{1, 0, 3}, Case{2, 0, 3}, Case{1, 1, 3}, Case{0, 3, 2}, Case{1, 3, 3},
                                         Case{2, 2, 2}, Case{1, 0, 1}, Case{2, 0, 1}, Case{1, 1, 6}, Case{0, 1, 9}),
                         operator_case_name);

}  // namespace
}  // namespace mvl
