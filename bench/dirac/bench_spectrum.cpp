// get_eigenvalues against the Hermitian eigen-solver on the Kronecker-built
// matrix, the path it replaces.
#include <benchmark/benchmark.h>

#include <utility>

#include "dirac/dirac_operator.hpp"
#include "random/gsl_rng.hpp"

namespace mvl {
namespace {

void randomize(DiracOperator& dirac) {
  GslRng rng(11);
  dirac.randomize(rng);
}

void BM_Spectrum(benchmark::State& state) {
  DiracOperator dirac(state.range(0), state.range(1), state.range(2));
  randomize(dirac);
  for (auto _ : state) benchmark::DoNotOptimize(dirac.get_eigenvalues());
}

void BM_SpectrumReference(benchmark::State& state) {
  DiracOperator dirac(state.range(0), state.range(1), state.range(2));
  randomize(dirac);
  for (auto _ : state) benchmark::DoNotOptimize(arma::eig_sym(dirac.build_dirac_matrix()));
}

void spectrum_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"p", "q", "N"});
  for (int dim : {10, 20, 30}) b->Args({1, 3, dim});
  // Odd types: quaternionic (0, 3), none (1, 2), real (2, 1), single matrix (1, 0), (0, 1).
  for (auto [p, q] : {std::pair{0, 3}, std::pair{1, 2}, std::pair{2, 1}}) b->Args({p, q, 20});
  b->Args({1, 0, 30});
  b->Args({0, 1, 30});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Spectrum)->Apply(spectrum_cases);
BENCHMARK(BM_SpectrumReference)->Apply(spectrum_cases);

}  // namespace
}  // namespace mvl
