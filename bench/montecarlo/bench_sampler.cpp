// Proposals per second of the Metropolis sampler: the incremental engine that
// update_dirac uses, against pricing every proposal with delta_trace_d2 and
// delta_trace_d4 on the operator. Both follow the same chain from the same
// seed; the reference runs a bounded number of proposals, since its cost per
// proposal does not depend on the state. The multicanonical sampler runs the
// same sweeps with a tabulated weight of Tr D^2, against Metropolis.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "dirac/dirac_operator.hpp"
#include "montecarlo/metropolis.hpp"
#include "montecarlo/multicanonical.hpp"
#include "pricing/trace_deltas.hpp"
#include "random/gsl_rng.hpp"

namespace mvl {
namespace {

constexpr double kG2 = -2.5, kG4 = 1.0, kScale = 0.2;
constexpr unsigned kSeed = 42;

std::unique_ptr<DiracOperator> random_operator(const benchmark::State& state) {
  auto dirac = std::make_unique<DiracOperator>(state.range(0), state.range(1), state.range(2));
  GslRng rng(7);
  dirac->randomize(rng);
  return dirac;
}

std::int64_t proposals_per_sweep(const DiracOperator& dirac) {
  const std::int64_t side = dirac.get_matrix_dimension();
  return dirac.get_num_matrices() * side * side - dirac.get_num_l();
}

// Whole update_dirac calls of kSweepsPerCall sweeps each, cache construction
// included (a script calls with tens to hundreds of sweeps).
constexpr int kSweepsPerCall = 10;

void BM_IncrementalSampler(benchmark::State& state) {
  const auto owner = random_operator(state);
  DiracOperator& dirac = *owner;
  Metropolis sampler(kG2, kG4, kScale, kSweepsPerCall, kSeed);
  double rate = 0.0;
  for (auto _ : state) rate = sampler.update_dirac(dirac);
  state.counters["proposals"] = static_cast<double>(kSweepsPerCall * proposals_per_sweep(dirac));
  state.counters["acceptance"] = rate;
}

// W = kG2 Tr D^2 on 64 pieces over [0, 4 Tr D^2 of the start]: the chain of
// BM_IncrementalSampler, but each decision looks up the pieces of W and every
// sweep recomputes Tr D^2.
void BM_MulticanonicalSampler(benchmark::State& state) {
  const auto owner = random_operator(state);
  DiracOperator& dirac = *owner;
  const double t_high = 4.0 * dirac.trace_d2();
  std::vector<double> values;
  for (int k = 0; k <= 64; ++k) values.push_back(kG2 * t_high * k / 64.0);
  Multicanonical sampler(TabulatedWeight(0.0, t_high, values, kG2, kG2), kG4, kScale, kSweepsPerCall, kSeed);
  double rate = 0.0;
  for (auto _ : state) rate = sampler.update_dirac(dirac);
  state.counters["proposals"] = static_cast<double>(kSweepsPerCall * proposals_per_sweep(dirac));
  state.counters["acceptance"] = rate;
}

// The same step as the sampler's: draw, price with the stand-alone functions,
// decide, and write accepted proposals into the operator.
void BM_ReferencePricing(benchmark::State& state) {
  const auto owner = random_operator(state);
  DiracOperator& dirac = *owner;
  GslRng rng(kSeed);
  const int n = dirac.get_num_matrices();
  const int side = dirac.get_matrix_dimension();
  for (auto _ : state) {
    const Proposal proposal = draw_proposal(rng, n, side, kScale);
    const double delta_s = kG2 * delta_trace_d2(dirac, proposal.m, proposal.i, proposal.j, proposal.dz) +
                           kG4 * delta_trace_d4(dirac, proposal.m, proposal.i, proposal.j, proposal.dz);
    if (metropolis_accepts(delta_s, rng)) apply_proposal((*dirac.get_matrices())[proposal.m], proposal);
  }
  state.counters["proposals"] = 1.0;
}

void sampler_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"p", "q", "N"});
  for (int dim : {10, 20, 30}) b->Args({1, 3, dim});
  for (auto [p, q] : {std::pair{0, 3}, std::pair{2, 0}, std::pair{1, 4}, std::pair{0, 5}}) b->Args({p, q, 20});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_IncrementalSampler)->Apply(sampler_cases)->MinTime(1.0);
BENCHMARK(BM_MulticanonicalSampler)->Args({1, 3, 20})->ArgNames({"p", "q", "N"})->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReferencePricing)->Apply(sampler_cases)->MinTime(2.0);

}  // namespace
}  // namespace mvl
