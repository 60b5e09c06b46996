// Tests of Hybrid Monte Carlo: the momentum draw on scripted variates, the
// leapfrog integrator (reversibility, second-order energy error), a whole
// update_dirac call replayed from a second generator, exact restoration on
// rejection, and the sampler against exact identities of the ensemble.

#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "action/action_gradient.hpp"
#include "chain_estimates.hpp"
#include "dirac/dirac_operator.hpp"
#include "dirac_test_support.hpp"
#include "montecarlo/hamiltonian_dynamics.hpp"
#include "montecarlo/hybrid_monte_carlo.hpp"
#include "montecarlo/metropolis.hpp"
#include "operator_cases.hpp"
#include "random/gsl_rng.hpp"
#include "tolerances.hpp"
#include "trajectory_replay.hpp"

namespace {

using mvl::test::blocked_mean;
using mvl::test::exactly_equal;
using mvl::test::expect_within_sigmas;
using mvl::test::kRelativeReversibilityTolerance;
using Signature = mvl::test::OperatorCase;

std::unique_ptr<mvl::DiracOperator> random_operator(const Signature& s, std::uint32_t seed, double scale = 1.0) {
  auto dirac = std::make_unique<mvl::DiracOperator>(s.p, s.q, s.dim);
  mvl::GslRng rng(seed);
  dirac->randomize(rng);
  for (arma::cx_mat& m : *dirac->get_matrices()) m *= scale;
  return dirac;
}

double largest_difference(const std::vector<arma::cx_mat>& a, const std::vector<arma::cx_mat>& b) {
  double result = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) result = std::max(result, arma::abs(a[k] - b[k]).max());
  return result;
}

double largest_entry(const std::vector<arma::cx_mat>& a) {
  double result = 0.0;
  for (const arma::cx_mat& m : a) result = std::max(result, arma::abs(m).max());
  return result;
}

// ---------------------------------------------------------------------------

// Type (1, 1), N = 2: the H-type momentum takes the scripted variates as they
// come, the L-type one the same pattern with its trace removed.
TEST(DrawMomenta, FollowsTheDocumentedOrder) {
  mvl::test::ScriptedRng rng;
  std::vector<arma::cx_mat> momenta;
  mvl::draw_momenta(rng, 2, 1, 2, momenta);
  ASSERT_EQ(rng.deviations, std::vector<double>(8, 1.0));
  const auto v = [](std::size_t k) { return mvl::test::ScriptedRng::value(k); };
  const double r = std::sqrt(2.0);
  ASSERT_EQ(momenta.size(), 2u);
  const arma::cx_mat& h = momenta[0];
  EXPECT_EQ(h(0, 0), arma::cx_double(v(0), 0.0));
  EXPECT_EQ(h(0, 1), arma::cx_double(v(1) / r, v(2) / r));
  EXPECT_EQ(h(1, 0), arma::cx_double(v(1) / r, -v(2) / r));
  EXPECT_EQ(h(1, 1), arma::cx_double(v(3), 0.0));
  const arma::cx_mat& l = momenta[1];
  const double mean = (v(4) + v(7)) / 2.0;
  EXPECT_DOUBLE_EQ(l(0, 0).real(), v(4) - mean);
  EXPECT_DOUBLE_EQ(l(1, 1).real(), v(7) - mean);
  EXPECT_EQ(l(0, 1), arma::cx_double(v(5) / r, v(6) / r));
  EXPECT_TRUE(mvl::test::exactly_self_adjoint(h));
  EXPECT_TRUE(mvl::test::exactly_self_adjoint(l));
}

// ---------------------------------------------------------------------------
// The integrators on one state of each type, with momenta from a seeded draw.

constexpr double kG2 = -1.0;
constexpr double kG4 = 1.0;

using IntegratorCase = std::tuple<Signature, mvl::Integrator>;

std::string integrator_case_name(const testing::TestParamInfo<IntegratorCase>& info) {
  const auto& [s, integrator] = info.param;
  return mvl::test::operator_case_name({s, info.index}) +
         (integrator == mvl::Integrator::omelyan ? "_Omelyan" : "_Leapfrog");
}

class Integrator : public testing::TestWithParam<IntegratorCase> {
 protected:
  void SetUp() override {
    const Signature s = std::get<0>(GetParam());
    dirac = random_operator(s, 300u + 10u * static_cast<std::uint32_t>(s.p) + static_cast<std::uint32_t>(s.q), 0.5);
    gradient_of = std::make_unique<mvl::ActionGradient>(*dirac, kG2, kG4);
    start = *dirac->get_matrices();
    mvl::GslRng rng(17u);
    mvl::draw_momenta(rng, dirac->get_num_matrices(), dirac->get_num_h(), s.dim, start_momenta);
  }

  // H(end) - H(start) after `steps` steps of size `step` from the start state.
  double energy_error(double step, int steps, mvl::Integrator integrator) {
    std::vector<arma::cx_mat> matrices = start, momenta = start_momenta, gradient;
    const double h_start =
        gradient_of->action(gradient_of->evaluate(matrices, gradient)) + mvl::kinetic_energy(momenta);
    const mvl::ActionTraces end = mvl::integrate(integrator, *gradient_of, step, steps, matrices, momenta, gradient);
    return gradient_of->action(end) + mvl::kinetic_energy(momenta) - h_start;
  }
  double energy_error(double step, int steps) { return energy_error(step, steps, std::get<1>(GetParam())); }

  std::unique_ptr<mvl::DiracOperator> dirac;
  std::unique_ptr<mvl::ActionGradient> gradient_of;
  std::vector<arma::cx_mat> start, start_momenta;
};

// Forward, momenta negated, forward again: back at the start up to rounding,
// relative to the largest entry met.
TEST_P(Integrator, IsReversible) {
  const mvl::Integrator integrator = std::get<1>(GetParam());
  std::vector<arma::cx_mat> matrices = start, momenta = start_momenta, gradient;
  gradient_of->evaluate(matrices, gradient);
  mvl::integrate(integrator, *gradient_of, 0.01, 20, matrices, momenta, gradient);
  ASSERT_GT(largest_difference(matrices, start), 1e-3);
  for (arma::cx_mat& p : momenta) p = -p;
  mvl::integrate(integrator, *gradient_of, 0.01, 20, matrices, momenta, gradient);
  for (arma::cx_mat& p : momenta) p = -p;
  EXPECT_LE(largest_difference(matrices, start), kRelativeReversibilityTolerance * largest_entry(start));
  EXPECT_LE(largest_difference(momenta, start_momenta), kRelativeReversibilityTolerance * largest_entry(start_momenta));
  for (std::size_t k = 0; k < matrices.size(); ++k) {
    EXPECT_TRUE(mvl::test::exactly_self_adjoint(matrices[k]));
    EXPECT_TRUE(mvl::test::exactly_self_adjoint(momenta[k]));
  }
}

// Over a fixed trajectory time, halving the step divides dH by about four.
// Omelyan's step-squared term is so small that at the coarse step of
// leapfrog the next order still shows: its steps start at half the size.
TEST_P(Integrator, EnergyErrorFallsAsStepSquared) {
  const double duration = std::get<1>(GetParam()) == mvl::Integrator::omelyan ? 0.05 : 0.1;
  const double coarse = energy_error(duration / 10, 10);
  const double fine = energy_error(duration / 20, 20);
  const double finer = energy_error(duration / 40, 40);
  EXPECT_NEAR(coarse / fine, 4.0, 0.4) << coarse << " " << fine;
  EXPECT_NEAR(fine / finer, 4.0, 0.2) << fine << " " << finer;
}

// Omelyan's scheme has the same order as leapfrog but a much smaller error
// constant: over the same trajectory with the same step its energy error is
// several times smaller (about ten times for a harmonic force).
TEST_P(Integrator, OmelyanErrsFarLessThanLeapfrogAtTheSameStep) {
  const double leapfrog = energy_error(0.01, 10, mvl::Integrator::leapfrog);
  const double omelyan = energy_error(0.01, 10, mvl::Integrator::omelyan);
  EXPECT_LT(std::abs(omelyan), 0.25 * std::abs(leapfrog)) << omelyan << " " << leapfrog;
}

INSTANTIATE_TEST_SUITE_P(Types, Integrator,
                         testing::Combine(testing::Values(Signature{1, 0, 4}, Signature{0, 1, 4}, Signature{1, 1, 3},
                                                          Signature{1, 3, 3}, Signature{2, 3, 2}),
                                          testing::Values(mvl::Integrator::leapfrog, mvl::Integrator::omelyan)),
                         integrator_case_name);

// ---------------------------------------------------------------------------
// Whole update_dirac calls.

// One update_dirac call replayed from a generator with the sampler's seed,
// following the documented order: step-size variate, momenta, leapfrog,
// acceptance variate unless dH < 0.
TEST(HybridMonteCarlo, MatchesReplayedTrajectories) {
  const Signature s{1, 1, 3};
  const auto dirac = random_operator(s, 40u, 0.5);
  const auto twin = random_operator(s, 40u, 0.5);
  const double step_size = 0.05, jitter = 0.5;
  const int steps = 8, trajectories = 12;
  mvl::HybridMonteCarlo sampler(kG2, kG4, step_size, steps, trajectories, 41u, jitter);
  const double rate = sampler.update_dirac(*dirac);

  mvl::GslRng rng(41u);
  mvl::ActionGradient gradient_of(*twin, kG2, kG4);
  const mvl::test::ReplayedTrajectories replay =
      mvl::test::replay_trajectories(rng, gradient_of, *twin, {step_size, jitter, steps, trajectories});
  EXPECT_EQ(rate, replay.accepted / static_cast<double>(trajectories));
  EXPECT_TRUE(exactly_equal(*dirac->get_matrices(), *twin->get_matrices()));
  EXPECT_EQ(sampler.generator().uniform(), rng.uniform());
  // The run passes through both kinds of decision and some rejections.
  EXPECT_GT(replay.downhill, 0);
  EXPECT_LT(replay.accepted, trajectories);
  EXPECT_EQ(sampler.counters().trajectories, trajectories);
  EXPECT_EQ(sampler.counters().accepted, replay.accepted);
}

// Two calls of k trajectories give the chain of one call of 2k, and equal
// seeds equal chains.
TEST(HybridMonteCarlo, CallsContinueOneChain) {
  const Signature s{1, 3, 3};
  const auto split = random_operator(s, 50u, 0.5);
  const auto whole = random_operator(s, 50u, 0.5);
  mvl::HybridMonteCarlo in_two(kG2, kG4, 0.01, 5, 3, 51u, 0.2);
  mvl::HybridMonteCarlo in_one(kG2, kG4, 0.01, 5, 6, 51u, 0.2);
  const double first = in_two.update_dirac(*split);
  const double second = in_two.update_dirac(*split);
  EXPECT_EQ(in_one.update_dirac(*whole), (first + second) / 2.0);
  EXPECT_TRUE(exactly_equal(*split->get_matrices(), *whole->get_matrices()));
  EXPECT_EQ(in_two.counters().accepted, in_one.counters().accepted);
  EXPECT_EQ(in_two.counters().last_delta_h, in_one.counters().last_delta_h);
}

// A step far too large for the well: every trajectory ends at a huge or
// non-finite H and is rejected, and the matrices come back bit for bit.
TEST(HybridMonteCarlo, RejectionRestoresTheMatrices) {
  for (const double step : {10.0, 1e200}) {
    SCOPED_TRACE("step " + std::to_string(step));
    const auto dirac = random_operator({1, 2, 3}, 60u);
    const std::vector<arma::cx_mat> original = *dirac->get_matrices();
    mvl::HybridMonteCarlo sampler(kG2, kG4, step, 3, 4, 61u);
    EXPECT_EQ(sampler.update_dirac(*dirac), 0.0);
    EXPECT_TRUE(exactly_equal(*dirac->get_matrices(), original));
    EXPECT_FALSE(sampler.counters().last_delta_h < 1e6);
    EXPECT_EQ(sampler.counters().sum_exp_minus_delta_h, 0.0);
  }
}

// The traces of L-type matrices stay where they started over a long run, up
// to rounding relative to the entries.
TEST(HybridMonteCarlo, LTypeTracesDoNotMove) {
  const auto dirac = random_operator({0, 3, 3}, 70u, 0.5);
  const std::vector<arma::cx_mat> original = *dirac->get_matrices();
  mvl::HybridMonteCarlo sampler(kG2, kG4, 0.02, 10, 200, 71u, 0.3);
  const double rate = sampler.update_dirac(*dirac);
  EXPECT_GT(rate, 0.5);
  const std::vector<arma::cx_mat>& after = *dirac->get_matrices();
  ASSERT_GT(largest_difference(after, original), 0.1);
  for (int k = dirac->get_num_h(); k < dirac->get_num_matrices(); ++k) {
    EXPECT_NEAR(std::real(arma::trace(after[k])), std::real(arma::trace(original[k])),
                kRelativeReversibilityTolerance * largest_entry(after));
  }
}

TEST(HybridMonteCarlo, RefusesBadSettings) {
  EXPECT_THROW(mvl::HybridMonteCarlo(1, 1, 0.0, 1, 1, 1u), std::invalid_argument);
  EXPECT_THROW(mvl::HybridMonteCarlo(1, 1, -0.1, 1, 1, 1u), std::invalid_argument);
  EXPECT_THROW(mvl::HybridMonteCarlo(1, 1, std::nan(""), 1, 1, 1u), std::invalid_argument);
  EXPECT_THROW(mvl::HybridMonteCarlo(1, 1, 0.1, 0, 1, 1u), std::invalid_argument);
  EXPECT_THROW(mvl::HybridMonteCarlo(1, 1, 0.1, 1, -1, 1u), std::invalid_argument);
  EXPECT_THROW(mvl::HybridMonteCarlo(1, 1, 0.1, 1, 1, 1u, -0.1), std::invalid_argument);
  EXPECT_THROW(mvl::HybridMonteCarlo(1, 1, 0.1, 1, 1, 1u, 1.5), std::invalid_argument);
  mvl::HybridMonteCarlo sampler(1, 1, 0.1, 1, 1, 1u);
  EXPECT_THROW(sampler.set_step_size(INFINITY), std::invalid_argument);
  EXPECT_THROW(sampler.set_steps_per_trajectory(0), std::invalid_argument);
  EXPECT_THROW(sampler.set_num_trajectories(-2), std::invalid_argument);
  EXPECT_THROW(sampler.set_jitter(2.0), std::invalid_argument);
  EXPECT_EQ(sampler.get_step_size(), 0.1);
}

// No trajectories: NaN, the operator untouched and no variate drawn.
TEST(HybridMonteCarlo, NoTrajectoriesGiveNaN) {
  const auto dirac = random_operator({1, 1, 2}, 80u);
  const std::vector<arma::cx_mat> original = *dirac->get_matrices();
  mvl::HybridMonteCarlo sampler(kG2, kG4, 0.1, 2, 0, 81u);
  EXPECT_TRUE(std::isnan(sampler.update_dirac(*dirac)));
  EXPECT_TRUE(exactly_equal(*dirac->get_matrices(), original));
  mvl::GslRng fresh(81u);
  EXPECT_EQ(sampler.generator().uniform(), fresh.uniform());
}

// ---------------------------------------------------------------------------
// Exact identities of the ensemble, from a chain with a fixed seed. Each
// measurement follows one trajectory; the error of a mean comes from
// kBlocks blocks of consecutive measurements, much longer than the
// autocorrelation time.

struct EnsembleCase {
  Signature type;
  double g_2, g_4;
  double step_size;
  int steps;
  int measurements;
};

void PrintTo(const EnsembleCase& c, std::ostream* os) {
  mvl::test::PrintTo(c.type, os);
  *os << " g2=" << c.g_2 << " g4=" << c.g_4;
}

std::string ensemble_name(const testing::TestParamInfo<EnsembleCase>& info) {
  const Signature& s = info.param.type;
  return "p" + std::to_string(s.p) + "q" + std::to_string(s.q) + "N" + std::to_string(s.dim);
}

class Ensemble : public testing::TestWithParam<EnsembleCase> {
 protected:
  // Tr D^2 and Tr D^4 after each trajectory, past a thermalisation of a tenth.
  void run_chain() {
    const EnsembleCase& c = GetParam();
    dirac = std::make_unique<mvl::DiracOperator>(c.type.p, c.type.q, c.type.dim);
    mvl::HybridMonteCarlo sampler(c.g_2, c.g_4, c.step_size, c.steps, c.measurements / 10, 2024u, 0.3);
    sampler.update_dirac(*dirac);
    sampler.set_num_trajectories(1);
    for (int t = 0; t < c.measurements; ++t) {
      sampler.update_dirac(*dirac);
      trace_d2.push_back(dirac->trace_d2());
      trace_d4.push_back(dirac->trace_d4());
      exp_minus_delta_h.push_back(std::exp(-sampler.counters().last_delta_h));
    }
    const double rate = sampler.counters().accepted / static_cast<double>(sampler.counters().trajectories);
    EXPECT_GT(rate, 0.6);
    degrees_of_freedom = dirac->get_num_matrices() * c.type.dim * c.type.dim - dirac->get_num_l();
  }

  std::unique_ptr<mvl::DiracOperator> dirac;
  std::vector<double> trace_d2, trace_d4, exp_minus_delta_h;
  double degrees_of_freedom = 0.0;
};

class GaussianEnsemble : public Ensemble {};
class QuarticEnsemble : public Ensemble {};

// For g_4 = 0 the weight is Gaussian (chain_estimates.hpp).
TEST_P(GaussianEnsemble, Moments) {
  const EnsembleCase& c = GetParam();
  run_chain();
  mvl::test::expect_gaussian_moments(trace_d2, degrees_of_freedom, c.g_2);
}

INSTANTIATE_TEST_SUITE_P(Chains, GaussianEnsemble,
                         testing::Values(EnsembleCase{{1, 0, 3}, 0.25, 0.0, 0.1, 10, 10000},
                                         EnsembleCase{{0, 1, 3}, 0.25, 0.0, 0.1, 10, 10000},
                                         EnsembleCase{{1, 1, 3}, 0.25, 0.0, 0.1, 10, 10000}),
                         ensemble_name);

// Schwinger-Dyson: S is a sum of parts homogeneous of degree 2 and 4, so the
// scaling M -> (1 + e) M gives <2 g_2 Tr D^2 + 4 g_4 Tr D^4> = K.
TEST_P(QuarticEnsemble, SchwingerDyson) {
  const EnsembleCase& c = GetParam();
  run_chain();
  std::vector<double> virial;
  for (std::size_t t = 0; t < trace_d2.size(); ++t) {
    virial.push_back(2.0 * c.g_2 * trace_d2[t] + 4.0 * c.g_4 * trace_d4[t]);
  }
  expect_within_sigmas(blocked_mean(virial), degrees_of_freedom, "Schwinger-Dyson");
}

// A reversible, volume-preserving integrator gives <exp(-dH)> = 1 in equilibrium.
TEST_P(QuarticEnsemble, MeanBoltzmannFactorOfTheEnergyErrorIsOne) {
  run_chain();
  expect_within_sigmas(blocked_mean(exp_minus_delta_h), 1.0, "<exp(-dH)>");
}

// Omelyan trajectories of random lengths, run by hybrid_monte_carlo itself:
// <exp(-dH)> = 1 and the Schwinger-Dyson identity, with the gradient kept
// from call to call.
TEST(OmelyanRandomLengths, SampleTheQuarticEnsemble) {
  const Signature s{1, 1, 3};
  mvl::DiracOperator dirac(s.p, s.q, s.dim);
  mvl::ActionGradient potential(dirac, kG2, kG4);
  mvl::GslRng rng(2025u);
  mvl::TrajectorySettings settings{0.05, 0.3, 5, 1, mvl::Integrator::omelyan, true};
  mvl::TrajectoryCounters totals;
  mvl::GradientCache cache;
  std::vector<double> virial, exp_minus_delta_h;
  for (int t = -400; t < 4000; ++t) {
    mvl::hybrid_monte_carlo(potential, rng, settings, dirac, totals, &cache);
    if (t < 0) continue;
    virial.push_back(2.0 * kG2 * dirac.trace_d2() + 4.0 * kG4 * dirac.trace_d4());
    exp_minus_delta_h.push_back(std::exp(-totals.last_delta_h));
  }
  EXPECT_GT(totals.accepted, 0.6 * static_cast<double>(totals.trajectories));
  const double k = dirac.get_num_matrices() * s.dim * s.dim - dirac.get_num_l();
  expect_within_sigmas(blocked_mean(virial), k, "Schwinger-Dyson");
  expect_within_sigmas(blocked_mean(exp_minus_delta_h), 1.0, "<exp(-dH)>");
}

INSTANTIATE_TEST_SUITE_P(Chains, QuarticEnsemble,
                         testing::Values(EnsembleCase{{1, 0, 4}, -1.0, 1.0, 0.02, 10, 4000},
                                         EnsembleCase{{1, 1, 3}, -1.0, 1.0, 0.02, 10, 4000}),
                         ensemble_name);

}  // namespace
