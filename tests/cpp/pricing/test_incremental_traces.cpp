// The incremental pricing of proposals against the stand-alone functions it
// replaces on the sampler's hot path, proposal by proposal and chain by chain.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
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

// ---------------------------------------------------------------------------
// Products kept across calls: adopt() accepts exactly the operators whose
// matrices are those the products were formed from.

TEST(KeptProducts, AdoptOnlyOperatorsWithTheCachedMatrices) {
  DiracOperator dirac(1, 2, 4);
  GslRng rng(31u);
  dirac.randomize(rng);
  IncrementalTraces cache(dirac);
  EXPECT_TRUE(cache.adopt(dirac));

  // The last bit of one entry, changed and restored from outside.
  arma::cx_mat& m = (*dirac.get_matrices())[1];
  const arma::cx_double saved = m(0, 2);
  m(0, 2) = {std::nextafter(saved.real(), 10.0), saved.imag()};
  m(2, 0) = std::conj(m(0, 2));
  EXPECT_FALSE(cache.adopt(dirac));
  m(0, 2) = saved;
  m(2, 0) = std::conj(saved);
  EXPECT_TRUE(cache.adopt(dirac));

  // Another type with as many matrices of the same size, holding the same matrices.
  DiracOperator other_type(2, 1, 4);
  *other_type.get_matrices() = *dirac.get_matrices();
  EXPECT_FALSE(cache.adopt(other_type));

  // Another operator of the type with the same matrices is priced from then on.
  DiracOperator twin(1, 2, 4);
  *twin.get_matrices() = *dirac.get_matrices();
  ASSERT_TRUE(cache.adopt(twin));
  const Proposal proposal{2, 1, 3, arma::cx_double(0.4, -0.1)};
  cache.accept(proposal);
  EXPECT_FALSE(cache.adopt(dirac));  // the twin moved, the first operator did not
  const Proposal probe{0, 3, 0, arma::cx_double(-0.2, 0.5)};
  expect_close(cache.delta_trace_d4(probe), delta_trace_d4(twin, probe.m, probe.i, probe.j, probe.dz),
               twin.trace_d4());
}

// A sampler that keeps its products against the reference pricing, through
// calls between which the operator is changed from outside in every way a
// user can: one entry edited, all matrices redrawn, the matrices of another
// chain set, and the sampler run on another operator in between.
class KeptChain : public testing::TestWithParam<Case> {};

TEST_P(KeptChain, FollowsTheReferenceSamplerThroughOutsideChanges) {
  const Case c = GetParam();
  DiracOperator kept_dirac(c.p, c.q, c.dim), reference_dirac(c.p, c.q, c.dim);
  DiracOperator kept_elsewhere(c.p, c.q, c.dim), reference_elsewhere(c.p, c.q, c.dim);
  GslRng start_rng(99u), same_start(99u);
  kept_dirac.randomize(start_rng);
  reference_dirac.randomize(same_start);
  const auto outside_change = [&](int call, DiracOperator& dirac) {
    std::vector<arma::cx_mat>& matrices = *dirac.get_matrices();
    if (call == 2) {
      matrices[0](0, 0) += 0.25;
    } else if (call == 4) {
      GslRng fresh(7u);
      dirac.randomize(fresh);
    } else if (call == 6) {
      GslRng other(8u);
      DiracOperator source(c.p, c.q, c.dim);
      source.randomize(other);
      matrices = *source.get_matrices();
    }
  };

  Metropolis kept(-2.0, 1.0, 0.3, 2, 2024u, Pricing::kept);
  Metropolis reference(-2.0, 1.0, 0.3, 2, 2024u, Pricing::reference);
  for (int call = 0; call < 8; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    outside_change(call, kept_dirac);
    outside_change(call, reference_dirac);
    if (call == 5) {
      // The kept sampler visits another operator, whose products replace its own.
      *kept_elsewhere.get_matrices() = *kept_dirac.get_matrices();
      *reference_elsewhere.get_matrices() = *reference_dirac.get_matrices();
      ASSERT_EQ(kept.update_dirac(kept_elsewhere), reference.update_dirac(reference_elsewhere));
    }
    ASSERT_EQ(kept.update_dirac(kept_dirac), reference.update_dirac(reference_dirac));
    for (int k = 0; k < kept_dirac.get_num_matrices(); ++k) {
      const arma::cx_mat& a = (*kept_dirac.get_matrices())[k];
      const arma::cx_mat& b = (*reference_dirac.get_matrices())[k];
      ASSERT_LE(arma::abs(a - b).max(), test::kRelativeTraceTolerance * std::max(1.0, arma::abs(b).max()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SeveralSignatures, KeptChain,
                         testing::Values(Case{1, 0, 3}, Case{1, 1, 3}, Case{0, 3, 2}, Case{1, 3, 3}, Case{1, 1, 6}),
                         operator_case_name);

}  // namespace
}  // namespace mvl
