#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "dirac/dirac_operator.hpp"
#include "engine.hpp"
#include "montecarlo/gsl_rng.hpp"
#include "montecarlo/hybrid_monte_carlo.hpp"
#include "montecarlo/metropolis.hpp"

namespace mvl::python {

namespace {

struct ReplicaSweeps {
  std::vector<double> rates, trace_d2, trace_d4;
};

// One update_dirac call of sampler k on operator k for every k, spread over
// `threads` threads; then Tr D^2 and Tr D^4 of every operator. Each pair is
// independent of the others, so the results do not depend on the threads.
ReplicaSweeps update_replicas(const std::vector<IAlgorithm*>& samplers, const std::vector<DiracOperator*>& operators,
                              int threads) {
  const std::size_t count = samplers.size();
  ReplicaSweeps out{std::vector<double>(count), std::vector<double>(count), std::vector<double>(count)};
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> failures(count);
  auto work = [&]() {
    for (std::size_t k = next++; k < count; k = next++) {
      try {
        out.rates[k] = samplers[k]->update_dirac(*operators[k]);
        out.trace_d2[k] = operators[k]->trace_d2();
        out.trace_d4[k] = operators[k]->trace_d4();
      } catch (...) {
        failures[k] = std::current_exception();
      }
    }
  };
  const int helpers = std::max(0, std::min(threads, static_cast<int>(count)) - 1);
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(helpers));
  for (int t = 0; t < helpers; ++t) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return out;
}

// A Metropolis or a HybridMonteCarlo, as the sampling algorithm it is.
std::pair<IAlgorithm*, const void*> algorithm_of(const py::handle& sampler) {
  if (py::isinstance<Metropolis>(sampler)) {
    Metropolis* metropolis = sampler.cast<Metropolis*>();
    return {metropolis, metropolis};
  }
  if (py::isinstance<HybridMonteCarlo>(sampler)) {
    HybridMonteCarlo* hmc = sampler.cast<HybridMonteCarlo*>();
    return {hmc, hmc};
  }
  throw py::type_error("a sampler is a _mvl.Metropolis or an mvl._engine.HybridMonteCarlo");
}

}  // namespace

void bind_run(py::module_& module) {
  module.def(
      "update",
      [](const py::object& sampler, DiracOperator* dirac) {
        const auto [algorithm, identity] = algorithm_of(sampler);
        DiracOperator& target = require_operator(dirac);
        const ExclusiveUse guard({identity, &target});
        const py::gil_scoped_release unlocked;
        return algorithm->update_dirac(target);
      },
      py::arg("sampler"), py::arg("dirac"),
      "sampler.update_dirac(dirac) without holding the interpreter lock, so that other threads\n"
      "run meanwhile; the sampler is a _mvl.Metropolis or a HybridMonteCarlo. An operator or a\n"
      "sampler already in such a call elsewhere is refused with RuntimeError.");
  module.def(
      "update_replicas",
      [](const std::vector<py::object>& samplers, const std::vector<DiracOperator*>& operators, int threads) {
        if (samplers.size() != operators.size()) throw py::value_error("one sampler per operator");
        if (threads < 1) throw py::value_error("threads must be at least 1");
        std::vector<IAlgorithm*> algorithms;
        std::vector<const void*> objects;
        for (const py::object& sampler : samplers) {
          const auto [algorithm, identity] = algorithm_of(sampler);
          algorithms.push_back(algorithm);
          objects.push_back(identity);
        }
        for (DiracOperator* dirac : operators) objects.push_back(&require_operator(dirac));
        const ExclusiveUse guard(std::move(objects));
        ReplicaSweeps sweeps;
        {
          const py::gil_scoped_release unlocked;
          sweeps = update_replicas(algorithms, operators, threads);
        }
        return std::make_tuple(sweeps.rates, sweeps.trace_d2, sweeps.trace_d4);
      },
      py::arg("samplers"), py::arg("operators"), py::arg("threads"),
      "samplers[k].update_dirac(operators[k]) for every k, on `threads` threads without the\n"
      "interpreter lock; returns the acceptance rates and Tr D^2 and Tr D^4 of every operator\n"
      "afterwards. The results do not depend on `threads`.");
  module.def(
      "eigenvalues",
      [](DiracOperator* dirac) {
        const DiracOperator& source = require_operator(dirac);
        const ExclusiveUse guard({&source});
        arma::vec values;
        {
          const py::gil_scoped_release unlocked;
          values = source.get_eigenvalues();
        }
        return values;
      },
      py::arg("dirac"), "dirac.get_eigenvalues() without holding the interpreter lock.");
  module.def(
      "randomize",
      [](DiracOperator* dirac, std::uint32_t seed) {
        DiracOperator& target = require_operator(dirac);
        const ExclusiveUse guard({&target});
        GslRng rng(seed);
        target.randomize(rng);
      },
      py::arg("dirac"), py::arg("seed"),
      "Overwrites every random matrix with a Gaussian Hermitian matrix drawn from a ranlxd1\n"
      "generator seeded with `seed`: N(0, 1) on the diagonal, (a + i b)/sqrt(2) off it.");
}

}  // namespace mvl::python
