// Tests of the Metropolis sampler: the proposal draw and the accept rule on
// scripted variates, the in-place edit, the acceptance rate, and whole
// update_dirac calls replayed step by step from a second generator with the
// same seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "action/action.hpp"
#include "dirac/dirac_operator.hpp"
#include "montecarlo/metropolis.hpp"
#include "operator_cases.hpp"
#include "pricing/trace_deltas.hpp"
#include "random/gsl_rng.hpp"
#include "tolerances.hpp"

namespace {

using mvl::test::kRelativeTraceTolerance;

// Hands out a fixed list of uniform variates and counts how many were taken.
class ScriptedRng : public mvl::IRng {
 public:
  explicit ScriptedRng(std::vector<double> values) : values(std::move(values)) {}

  // The failure is non-fatal, so the 0.0 only gives the caller a value to go on with; the test is
  // already marked as failed.
  double gaussian(double) override {
    ADD_FAILURE() << "the sampler draws uniform variates only";
    return 0.0;
  }
  double uniform() override {
    // An exhausted list reports a failure and returns 0.0 without advancing the counter, so
    // draws() never exceeds the length of the script. That is why a script needs a spare variate
    // if an extra draw is to show up in the count as well.
    if (taken >= values.size()) {
      ADD_FAILURE() << "more than " << values.size() << " variates drawn";
      return 0.0;
    }
    return values[taken++];
  }
  std::size_t draws() const { return taken; }

 private:
  std::vector<double> values;
  std::size_t taken = 0;
};

// Compares with == on each component and no tolerance. A NaN therefore makes a matrix differ even
// from itself, while 0.0 and -0.0 count as equal. The shapes are checked first because the loop
// indexes b with the element count of a.
bool identical(const arma::cx_mat& a, const arma::cx_mat& b) {
  if (a.n_rows != b.n_rows || a.n_cols != b.n_cols) return false;
  for (arma::uword k = 0; k < a.n_elem; ++k) {
    if (a(k).real() != b(k).real() || a(k).imag() != b(k).imag()) return false;
  }
  return true;
}

bool identical(const std::vector<arma::cx_mat>& a, const std::vector<arma::cx_mat>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (!identical(a[k], b[k])) return false;
  }
  return true;
}

// Exactly Hermitian with a real diagonal (the randomised matrices start with
// a diagonal imaginary part of exactly 0, which no update may change).
bool exactly_hermitian_real_diagonal(const arma::cx_mat& m) {
  // A non-square matrix is refused before the loops, which read both m(i, j) and m(j, i) and would
  // otherwise leave its bounds.
  if (m.n_rows != m.n_cols) return false;
  for (arma::uword i = 0; i < m.n_rows; ++i) {
    if (m(i, i).imag() != 0.0) return false;
    for (arma::uword j = i + 1; j < m.n_cols; ++j) {
      // The imaginary parts must be exact negatives, without a tolerance, so an update has to
      // write both mirrored entries from the same numbers. Visiting only j > i covers each pair
      // once.
      if (m(i, j).real() != m(j, i).real() || m(i, j).imag() != -m(j, i).imag()) return false;
    }
  }
  return true;
}

// The local generator is used up here, so the matrices depend only on the shape and the seed. Two
// calls with equal arguments give separate operators with equal matrices, which the twin tests
// rely on.
std::unique_ptr<mvl::DiracOperator> random_operator(int p, int q, int dim, std::uint32_t seed) {
  auto dirac = std::make_unique<mvl::DiracOperator>(p, q, dim);
  mvl::GslRng rng(seed);
  dirac->randomize(rng);
  return dirac;
}

// ---------------------------------------------------------------------------
// draw_proposal on scripted variates.

const double kBelowOne = std::nextafter(1.0, 0.0);

struct DrawCase {
  const char* name;
  std::vector<double> variates;  // one more than needed, to catch an extra draw
  int num_matrices;
  int dim;
  double scale;
  mvl::Proposal expected;
  // Four on the diagonal (m, i, j, real part) and five off it, where the imaginary part takes one
  // more.
  std::size_t expected_draws;
};

void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.name; }

class DrawProposal : public testing::TestWithParam<DrawCase> {};

TEST_P(DrawProposal, UsesVariatesInOrder) {
  const DrawCase& c = GetParam();
  ScriptedRng rng(c.variates);
  // Taking LowerTriangle with 3 matrices, dim 2 and scale 0.5: 0.25 * 3 = 0.75 gives m = 0, 0.75 *
  // 2 = 1.5 gives i = 1, and 0 gives j = 0. The real part is 0.5 * (2/16 - 1) = -0.4375 and the
  // imaginary part is 0.5 * (1.875 - 1) = 0.4375.
  const mvl::Proposal proposal = mvl::draw_proposal(rng, c.num_matrices, c.dim, c.scale);
  EXPECT_EQ(proposal.m, c.expected.m);
  EXPECT_EQ(proposal.i, c.expected.i);
  EXPECT_EQ(proposal.j, c.expected.j);
  EXPECT_EQ(proposal.dz.real(), c.expected.dz.real());
  EXPECT_EQ(proposal.dz.imag(), c.expected.dz.imag());
  // Checked apart from the values, because a surplus draw would leave this proposal correct and
  // yet shift every later variate of a chain.
  EXPECT_EQ(rng.draws(), c.expected_draws);
}

// Variates are dyadic so that scale (2u - 1) is exact.
INSTANTIATE_TEST_SUITE_P(
    Scripted, DrawProposal,
    testing::Values(
        DrawCase{"SingleEntry", {0.0, 0.0, 0.0, 0.0, 0.5}, 1, 1, 0.5, {0, 0, 0, {-0.5, 0.0}}, 4},
        DrawCase{"LargestVariateStaysInRange",
                 {kBelowOne, kBelowOne, 0.5, 0.75, 0.125, 0.5}, 16, 4, 2.0, {15, 3, 2, {1.0, -1.5}}, 5},
        DrawCase{"DiagonalDrawsNoImaginaryPart", {0.5, 0.5, 0.625, 0.25, 0.875}, 4, 4, 1.0, {2, 2, 2, {-0.5, 0.0}}, 4},
        DrawCase{"LowerTriangle", {0.25, 0.75, 0.0, 1.0 / 16.0, 0.9375, 0.5}, 3, 2, 0.5,
                 {0, 1, 0, {-0.4375, 0.4375}}, 5},
        DrawCase{"NegativeScale", {0.0, 0.0, 0.5, 0.75, 0.25, 0.5}, 2, 2, -1.0, {0, 0, 1, {-0.5, 0.5}}, 5}),
    [](const testing::TestParamInfo<DrawCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// metropolis_accepts on scripted variates.

struct AcceptCase {
  const char* name;
  double delta_s;
  double variate;
  bool accepted;
  // Zero only for a strictly negative delta_s; a zero of either sign, a positive value and NaN
  // each consume one variate.
  std::size_t draws;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class MetropolisAccepts : public testing::TestWithParam<AcceptCase> {};

TEST_P(MetropolisAccepts, FollowsTheRule) {
  const AcceptCase& c = GetParam();
  ScriptedRng rng({c.variate});
  // The expected results follow from the strict test exp(-delta_s) > u. At 0 the left side is 1,
  // which exceeds even the largest variate below 1; at plus infinity it is 0, which does not
  // exceed u = 0; with NaN the comparison is false, so the move is rejected.
  EXPECT_EQ(mvl::metropolis_accepts(c.delta_s, rng), c.accepted);
  EXPECT_EQ(rng.draws(), c.draws);
}

const double kInf = std::numeric_limits<double>::infinity();

// exp(-1) = 0.36787944...
INSTANTIATE_TEST_SUITE_P(
    Scripted, MetropolisAccepts,
    testing::Values(AcceptCase{"DownhillWithoutVariate", -1e-300, 0.0, true, 0},
                    AcceptCase{"MinusInfinity", -kInf, 0.0, true, 0},
                    AcceptCase{"ZeroDrawsAndAccepts", 0.0, kBelowOne, true, 1},
                    AcceptCase{"NegativeZeroDrawsAndAccepts", -0.0, kBelowOne, true, 1},
                    AcceptCase{"UphillAccepted", 1.0, 0.367, true, 1},
                    AcceptCase{"UphillRejected", 1.0, 0.368, false, 1},
                    AcceptCase{"PlusInfinityRejected", kInf, 0.0, false, 1},
                    AcceptCase{"NaNRejected", std::numeric_limits<double>::quiet_NaN(), 0.0, false, 1}),
    [](const testing::TestParamInfo<AcceptCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST(ApplyProposal, AddsDeltaAndKeepsHermitian) {
  const auto dirac = random_operator(1, 0, 4, 31u);
  const arma::cx_mat original = (*dirac->get_matrices())[0];
  // The cases cover the upper triangle, the lower triangle, the diagonal and a zero step. The
  // diagonal one carries an imaginary part of 0.9, which must not reach the matrix, since its
  // diagonal has to stay real.
  const mvl::Proposal cases[] = {
      {0, 1, 3, {0.3, -0.7}}, {0, 3, 1, {-1.25, 0.5}}, {0, 2, 2, {0.4, 0.9}}, {0, 0, 0, {0.0, 0.0}}};
  for (const mvl::Proposal& proposal : cases) {
    SCOPED_TRACE("i=" + std::to_string(proposal.i) + " j=" + std::to_string(proposal.j));
    // Each case starts from a fresh copy, so the changes do not add up and the comparison with
    // original stays valid.
    arma::cx_mat m = original;
    mvl::apply_proposal(m, proposal);
    EXPECT_TRUE(identical(m, original + mvl::test::proposal_delta(proposal, 4)));
    EXPECT_TRUE(exactly_hermitian_real_diagonal(m));
    arma::uword changed = 0;
    for (arma::uword k = 0; k < m.n_elem; ++k) changed += (m(k) != original(k)) ? 1 : 0;
    // An upper bound, not an equality: an off-diagonal step changes an entry and its mirror, a
    // diagonal step changes one entry, and the zero step changes none.
    EXPECT_LE(changed, 2u);
  }
}

TEST(AcceptanceRate, QuotientIsFormedWithoutWrapping) {
  const std::int64_t two_31 = std::int64_t{1} << 31;
  // 2^20 * 2^12 = 2^32 proposals; a 32-bit product would be 0.
  EXPECT_EQ(mvl::acceptance_rate(two_31 + 1, std::int64_t{1} << 20, std::int64_t{1} << 12),
            0.5 + std::ldexp(1.0, -32));
  // 3 * 2^31 accepted out of 2^22 * 2^11 = 2^33 proposals is 3/4, with both numbers beyond the
  // 32-bit range.
  EXPECT_EQ(mvl::acceptance_rate(3 * two_31, std::int64_t{1} << 22, std::int64_t{1} << 11), 0.75);
  // 50000 * 60000 = 3000000000 lies above 2^31 - 1 = 2147483647, so the product has to be formed
  // in a wider type although each factor is small.
  EXPECT_EQ(mvl::acceptance_rate(3000000000, 50000, 60000), 1.0);
  EXPECT_EQ(mvl::acceptance_rate(1000000000, 50000, 60000), 1.0 / 3.0);
  EXPECT_EQ(mvl::acceptance_rate(3, 7, 1), 3.0 / 7.0);
}

TEST(AcceptanceRate, NoProposals) {
  // A zero in either factor makes the number of proposals zero, and 0/0 in floating point is NaN,
  // not an error.
  EXPECT_TRUE(std::isnan(mvl::acceptance_rate(0, 0, 5)));
  EXPECT_TRUE(std::isnan(mvl::acceptance_rate(0, 7, 0)));
  EXPECT_TRUE(std::isnan(mvl::acceptance_rate(0, 0, -3)));
  // A negative count gives 0 / -7, which is negative zero. It compares equal to 0.0, so only the
  // sign bit tells it apart.
  const double negative = mvl::acceptance_rate(0, 7, -1);
  EXPECT_EQ(negative, 0.0);
  EXPECT_TRUE(std::signbit(negative));
}

// ---------------------------------------------------------------------------
// Whole update_dirac calls.

using Shape = mvl::test::OperatorCase;

class SamplerOnShape : public testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    const Shape s = GetParam();
    // The weights give each shape in the suite its own seed, for example 501 + 100 + 10 + 3 = 614
    // for (1, 1) with dim 3.
    seed = 501u + 100u * static_cast<std::uint32_t>(s.p) + 10u * static_cast<std::uint32_t>(s.q) +
           static_cast<std::uint32_t>(s.dim);
    dirac = random_operator(s.p, s.q, s.dim, seed);
    // This is a deep copy of the matrices, taken before any sampler runs, so later in-place
    // updates of dirac leave it untouched.
    original = *dirac->get_matrices();
  }

  std::uint32_t seed = 0;
  std::unique_ptr<mvl::DiracOperator> dirac;
  std::vector<arma::cx_mat> original;
};

TEST_P(SamplerOnShape, ZeroScaleAcceptsEverythingAndChangesNothing) {
  // With scale 0 each proposed step is zero and so is the change of the action. exp(0) = 1 exceeds
  // any variate below 1, hence a rate of exactly 1 with unchanged matrices.
  mvl::Metropolis sampler(-3.0, 2.0, 0.0, 2, seed);
  EXPECT_EQ(sampler.update_dirac(*dirac), 1.0);
  EXPECT_TRUE(identical(*dirac->get_matrices(), original));
}

TEST_P(SamplerOnShape, ZeroCouplingsAcceptEverything) {
  // Both terms of the action change are multiplied by 0, so no step is refused however far it
  // goes. The chain walks freely, which makes this a check that accepted steps are really written
  // and keep the matrices Hermitian.
  mvl::Metropolis sampler(0.0, 0.0, 0.5, 3, seed);
  EXPECT_EQ(sampler.update_dirac(*dirac), 1.0);
  const std::vector<arma::cx_mat>& after = *dirac->get_matrices();
  EXPECT_FALSE(identical(after, original));
  for (const arma::cx_mat& m : after) EXPECT_TRUE(exactly_hermitian_real_diagonal(m));
}

TEST_P(SamplerOnShape, NoSweepsGiveNaNOrNegativeZero) {
  mvl::Metropolis none(1.0, 1.0, 0.5, 0, seed);
  EXPECT_TRUE(std::isnan(none.update_dirac(*dirac)));
  // With -2 sweeps no proposal is made, yet the product of sweeps and steps is negative, so the
  // rate is 0 over a negative number.
  mvl::Metropolis negative(1.0, 1.0, 0.5, -2, seed);
  const double rate = negative.update_dirac(*dirac);
  EXPECT_EQ(rate, 0.0);
  EXPECT_TRUE(std::signbit(rate));
  EXPECT_TRUE(identical(*dirac->get_matrices(), original));
}

TEST_P(SamplerOnShape, EqualSeedsGiveEqualChains) {
  const Shape s = GetParam();
  const auto twin = random_operator(s.p, s.q, s.dim, seed);
  // Starts from the same matrices as the other two, so any difference at the end comes from the
  // sampler's seed alone.
  const auto other = random_operator(s.p, s.q, s.dim, seed);
  mvl::Metropolis first(-1.0, 0.5, 0.3, 2, seed);
  mvl::Metropolis second(-1.0, 0.5, 0.3, 2, seed);
  mvl::Metropolis different_seed(-1.0, 0.5, 0.3, 2, seed + 1u);
  // Repeated calls on the same samplers also test that the generator state carried from one call
  // to the next stays in step.
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    EXPECT_EQ(first.update_dirac(*dirac), second.update_dirac(*twin));
    EXPECT_TRUE(identical(*dirac->get_matrices(), *twin->get_matrices()));
    different_seed.update_dirac(*other);
  }
  EXPECT_FALSE(identical(*dirac->get_matrices(), *other->get_matrices()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, SamplerOnShape,
                         testing::Values(Shape{1, 0, 1}, Shape{1, 1, 3}, Shape{0, 3, 2}, Shape{2, 1, 2}),
                         mvl::test::operator_case_name);

// N = 1 with only L-type matrices: the sweep is empty (n N^2 - n_L = 0).
TEST(SamplerEmptySweep, GivesNaNAndChangesNothing) {
  for (const int q : {1, 2}) {
    SCOPED_TRACE("q=" + std::to_string(q));
    const auto dirac = random_operator(0, q, 1, 77u);
    const std::vector<arma::cx_mat> original = *dirac->get_matrices();
    // Three sweeps are requested, but each holds zero proposals, so the rate is again 0/0 even
    // though num_steps is positive.
    mvl::Metropolis sampler(1.0, 1.0, 0.5, 3, 78u);
    EXPECT_TRUE(std::isnan(sampler.update_dirac(*dirac)));
    EXPECT_TRUE(identical(*dirac->get_matrices(), original));
  }
}

// ---------------------------------------------------------------------------
// Replay: a second generator with the sampler's seed drives a step-by-step
// copy of the chain on a twin operator, following the documented order of
// variates (m, i, j, Re dz, Im dz only off the diagonal, then the acceptance
// variate unless Delta S < 0). Any extra or missing draw desynchronises the
// two chains.

struct ChainCase {
  Shape shape;
  double g_2;
  double g_4;
  double scale;
  int num_steps;
  int calls;
};

void PrintTo(const ChainCase& c, std::ostream* os) {
  PrintTo(c.shape, os);
  *os << " g_2=" << c.g_2 << " g_4=" << c.g_4 << " scale=" << c.scale << " num_steps=" << c.num_steps;
}

// GoogleTest needs names that are unique within a suite and made of plain identifier characters.
// Only the shape enters here, as in p1q0N1, so two cases of one suite must not share a shape.
std::string chain_name(const testing::TestParamInfo<ChainCase>& info) {
  const Shape& s = info.param.shape;
  return "p" + std::to_string(s.p) + "q" + std::to_string(s.q) + "N" + std::to_string(s.dim);
}

// Filled by reference over all calls of a test, so that each branch of the rule has to occur
// somewhere in the run but not in every call.
struct DecisionCounts {
  int downhill = 0;  // Delta S < 0, accepted without a variate
  int uphill_accepted = 0;
  int rejected = 0;
};

class ReplayedChain : public testing::TestWithParam<ChainCase> {
 protected:
  // One update_dirac call replayed on `twin`; returns the number accepted.
  std::int64_t replay_call(mvl::DiracOperator& twin, mvl::GslRng& rng, DecisionCounts& counts) {
    const ChainCase& c = GetParam();
    const mvl::Action action(c.g_2, c.g_4);
    const int n = twin.get_num_matrices();
    const int dim = twin.get_matrix_dimension();
    // The cast comes first so that the whole product is formed in 64 bits. This count must equal
    // the sampler's own sweep length, or the two generators drift apart at the end of the first
    // sweep.
    const std::int64_t steps_per_sweep = static_cast<std::int64_t>(n) * dim * dim - twin.get_num_l();
    std::int64_t accepted = 0;
    for (int sweep = 0; sweep < c.num_steps; ++sweep) {
      for (std::int64_t s = 0; s < steps_per_sweep; ++s) {
        mvl::Proposal proposal;
        // A variate in [0, 1) times n, truncated, gives an index from 0 to n - 1. Each draw has
        // its own statement, which fixes their order; C++ leaves the order of function arguments
        // unspecified.
        proposal.m = static_cast<int>(rng.uniform() * n);
        proposal.i = static_cast<int>(rng.uniform() * dim);
        proposal.j = static_cast<int>(rng.uniform() * dim);
        const double re = c.scale * (2.0 * rng.uniform() - 1.0);
        // The conditional operator evaluates only the chosen side, so a diagonal proposal consumes
        // no variate here.
        const double im = proposal.i != proposal.j ? c.scale * (2.0 * rng.uniform() - 1.0) : 0.0;
        proposal.dz = arma::cx_double(re, im);

        // Both changes are priced on the matrices as they stand, before the step is applied.
        const double d2 = mvl::delta_trace_d2(twin, proposal.m, proposal.i, proposal.j, proposal.dz);
        const double d4 = mvl::delta_trace_d4(twin, proposal.m, proposal.i, proposal.j, proposal.dz);
        const double delta_s = c.g_2 * d2 + c.g_4 * d4;
        bool accept;
        if (delta_s < 0.0) {
          accept = true;
          ++counts.downhill;
        } else {
          // The variate is drawn only in this branch, mirroring the sampler; drawing it ahead of
          // the sign test would desynchronise the generators at the first downhill step.
          accept = std::exp(-delta_s) > rng.uniform();
          ++(accept ? counts.uphill_accepted : counts.rejected);
        }
        // A rejected proposal leaves the twin as it was, so there is no new state to check.
        if (!accept) continue;
        ++accepted;

        // The action changes by Delta S, relative to the size of its two terms.
        const double t2 = twin.trace_d2(), t4 = twin.trace_d4();
        // Has to be computed before the matrix is edited below, because the action is evaluated
        // from the twin's current matrices.
        const double s_before = action.calculate_s(twin);
        // A reference, so that the addition below changes the twin itself; a copy would leave the
        // replayed chain standing still.
        arma::cx_mat& m = (*twin.get_matrices())[proposal.m];
        m += mvl::test::proposal_delta(proposal, dim);
        const double s_after = action.calculate_s(twin);
        // The difference of two actions cancels large terms, so its rounding error grows with them
        // and not with delta_s. With g_2 = -1, g_4 = 0.25 and traces of at most 10 and 30, the
        // scale is 10 + 7.5 = 17.5. The floor of 1.0 keeps the tolerance from vanishing for small
        // traces.
        const double scale = std::abs(c.g_2) * std::max({std::abs(t2), std::abs(twin.trace_d2()), 1.0}) +
                             std::abs(c.g_4) * std::max({std::abs(t4), std::abs(twin.trace_d4()), 1.0});
        EXPECT_NEAR(s_after - s_before, delta_s, kRelativeTraceTolerance * scale);
      }
    }
    return accepted;
  }
};

TEST_P(ReplayedChain, MatchesDocumentedStepsExactly) {
  const ChainCase& c = GetParam();
  const std::uint32_t seed = 9001u + 100u * static_cast<std::uint32_t>(c.shape.p) +
                             10u * static_cast<std::uint32_t>(c.shape.q) + static_cast<std::uint32_t>(c.shape.dim);
  const auto dirac = random_operator(c.shape.p, c.shape.q, c.shape.dim, seed);
  const auto twin = random_operator(c.shape.p, c.shape.q, c.shape.dim, seed);
  // The chain is seeded with seed + 1, apart from the matrices, and the replay generator must get
  // the same value.
  mvl::Metropolis sampler(c.g_2, c.g_4, c.scale, c.num_steps, seed + 1u);
  mvl::GslRng replay_rng(seed + 1u);
  const std::int64_t proposals_per_call =
      (static_cast<std::int64_t>(twin->get_num_matrices()) * c.shape.dim * c.shape.dim - twin->get_num_l()) *
      c.num_steps;

  DecisionCounts counts;
  for (int call = 0; call < c.calls; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    const double rate = sampler.update_dirac(*dirac);
    const std::int64_t accepted = replay_call(*twin, replay_rng, counts);
    // Exact equality is possible because both sides are one quotient of the same two integers. In
    // the N = 1 case a call makes a single proposal, so its rate is 0 or 1.
    EXPECT_EQ(rate, static_cast<double>(accepted) / static_cast<double>(proposals_per_call));
    EXPECT_GE(rate, 0.0);
    EXPECT_LE(rate, 1.0);
    // Fatal, unlike the checks around it: once the chains differ, later calls would only repeat
    // the mismatch.
    ASSERT_TRUE(identical(*dirac->get_matrices(), *twin->get_matrices()));
    for (const arma::cx_mat& m : *dirac->get_matrices()) EXPECT_TRUE(exactly_hermitian_real_diagonal(m));
  }
  // The couplings are chosen so that the run goes through every branch of the rule.
  EXPECT_GT(counts.downhill, 0);
  EXPECT_GT(counts.uphill_accepted, 0);
  EXPECT_GT(counts.rejected, 0);
}

// g_2 < 0 < g_4: a double well, so proposals go both down and up hill.
INSTANTIATE_TEST_SUITE_P(
    Chains, ReplayedChain,
    testing::Values(
        // (1, 0) with N = 1: one matrix of one entry, one proposal per sweep,
        // always on the diagonal (four variates before the test).
        ChainCase{{1, 0, 1}, -1.0, 0.5, 0.5, 1, 40},
        ChainCase{{1, 1, 2}, -1.0, 0.25, 0.3, 2, 3},
        ChainCase{{0, 2, 2}, -1.0, 0.25, 0.3, 2, 3},
        ChainCase{{2, 1, 3}, -0.5, 0.02, 0.1, 1, 2},
        ChainCase{{1, 3, 2}, -0.5, 0.02, 0.2, 1, 2}),
    chain_name);

}  // namespace
