// Hybrid Monte Carlo: the cost of one gradient of S and of whole trajectories.
// bench/ratios.py splits a trajectory into its gradient evaluations and the
// rest (momenta, leapfrog updates, copies, the acceptance test).
#include <benchmark/benchmark.h>

#include <memory>

#include "action/action_gradient.hpp"
#include "dirac/dirac_operator.hpp"
#include "montecarlo/hybrid_monte_carlo.hpp"
#include "random/gsl_rng.hpp"

namespace mvl {
namespace {

constexpr double kG2 = -2.5, kG4 = 1.0;
constexpr int kStepsPerTrajectory = 10;
constexpr int kTrajectoriesPerCall = 5;

std::unique_ptr<DiracOperator> random_operator(const benchmark::State& state) {
  auto dirac = std::make_unique<DiracOperator>(state.range(0), state.range(1), state.range(2));
  GslRng rng(7);
  dirac->randomize(rng);
  for (arma::cx_mat& m : *dirac->get_matrices()) m *= 0.3;
  return dirac;
}

void BM_ActionGradient(benchmark::State& state) {
  const auto dirac = random_operator(state);
  ActionGradient gradient_of(*dirac, kG2, kG4);
  std::vector<arma::cx_mat> gradient;
  for (auto _ : state) benchmark::DoNotOptimize(gradient_of.evaluate(*dirac->get_matrices(), gradient));
}

// update_dirac calls of kTrajectoriesPerCall trajectories: each call evaluates
// the gradient once at its start and then once per leapfrog step.
void BM_HmcTrajectories(benchmark::State& state) {
  const auto dirac = random_operator(state);
  HybridMonteCarlo sampler(kG2, kG4, 0.002, kStepsPerTrajectory, kTrajectoriesPerCall, 42u, 0.2);
  double rate = 0.0;
  for (auto _ : state) rate = sampler.update_dirac(*dirac);
  state.counters["trajectories"] = kTrajectoriesPerCall;
  state.counters["gradients"] = kTrajectoriesPerCall * kStepsPerTrajectory + 1;
  state.counters["acceptance"] = rate;
}

void hmc_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"p", "q", "N"});
  for (int dim : {10, 20, 30}) b->Args({1, 3, dim});
  b->Args({1, 0, 30});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ActionGradient)->Apply(hmc_cases)->MinTime(1.0);
BENCHMARK(BM_HmcTrajectories)->Apply(hmc_cases)->MinTime(1.0);

}  // namespace
}  // namespace mvl
