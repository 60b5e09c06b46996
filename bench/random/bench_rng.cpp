// Time per uniform variate of the sampler's generator, GslRng (Ranlxd1 inside),
// against GSL's own gsl_rng_ranlxd1 through gsl_rng_uniform: the same stream.
#include <benchmark/benchmark.h>
#include <gsl/gsl_rng.h>

#include "random/gsl_rng.hpp"

namespace mvl {
namespace {

constexpr unsigned kSeed = 42;
// Draws per benchmark iteration: many blocks of twelve, so that the cost of
// starting a block is averaged in.
constexpr int kDraws = 1200;

void BM_GslRngUniform(benchmark::State& state) {
  GslRng rng(kSeed);
  for (auto _ : state) {
    for (int k = 0; k < kDraws; ++k) benchmark::DoNotOptimize(rng.uniform());
  }
  state.counters["draws"] = kDraws;
}

void BM_GslRanlxd1Uniform(benchmark::State& state) {
  gsl_rng* rng = gsl_rng_alloc(gsl_rng_ranlxd1);
  gsl_rng_set(rng, kSeed);
  for (auto _ : state) {
    for (int k = 0; k < kDraws; ++k) benchmark::DoNotOptimize(gsl_rng_uniform(rng));
  }
  gsl_rng_free(rng);
  state.counters["draws"] = kDraws;
}

BENCHMARK(BM_GslRngUniform)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_GslRanlxd1Uniform)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
}  // namespace mvl
