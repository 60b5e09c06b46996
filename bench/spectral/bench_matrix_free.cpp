// D times a block of 16 vectors through N x N products against the product
// with the dense Dirac matrix (built once, outside the timing).
#include <benchmark/benchmark.h>

#include "dirac/dirac_operator.hpp"
#include "random/gsl_rng.hpp"
#include "spectral/matrix_free_dirac.hpp"

namespace mvl {
namespace {

constexpr arma::uword kVectors = 16;

struct Setup {
  DiracOperator dirac;
  arma::cx_mat block;

  explicit Setup(const benchmark::State& state)
      : dirac(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2))) {
    GslRng rng(11);
    dirac.randomize(rng);
    arma::arma_rng::set_seed(3);
    block = arma::randn<arma::cx_mat>(MatrixFreeDirac(dirac).dimension(), kVectors);
  }
};

void BM_MatrixFreeProduct(benchmark::State& state) {
  const Setup setup(state);
  const MatrixFreeDirac matrix_free(setup.dirac);
  for (auto _ : state) benchmark::DoNotOptimize(matrix_free.apply(setup.block));
}

void BM_DenseDiracProduct(benchmark::State& state) {
  const Setup setup(state);
  const arma::cx_mat dense = setup.dirac.build_dirac_matrix();
  for (auto _ : state) benchmark::DoNotOptimize(arma::cx_mat(dense * setup.block));
}

void product_cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"p", "q", "N"});
  for (int dim : {10, 20, 30}) b->Args({1, 3, dim});
  b->Args({2, 0, 30});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_MatrixFreeProduct)->Apply(product_cases);
BENCHMARK(BM_DenseDiracProduct)->Apply(product_cases);

}  // namespace
}  // namespace mvl
