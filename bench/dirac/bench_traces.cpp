// Tr D^4, which every evaluation of the action computes.
#include <benchmark/benchmark.h>

#include "dirac/dirac_operator.hpp"
#include "random/gsl_rng.hpp"

namespace mvl {
namespace {

void BM_TraceD4(benchmark::State& state) {
  DiracOperator dirac(state.range(0), state.range(1), state.range(2));
  GslRng rng(5);
  dirac.randomize(rng);
  for (auto _ : state) benchmark::DoNotOptimize(dirac.trace_d4());
}

BENCHMARK(BM_TraceD4)->ArgNames({"p", "q", "N"})->Args({1, 3, 20})->Args({1, 4, 20})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mvl
