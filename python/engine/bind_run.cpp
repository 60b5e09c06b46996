#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "dirac/dirac_operator.hpp"
#include "dirac/spectral_skewness.hpp"
#include "blas_threads.hpp"
#include "engine.hpp"
#include "worker_pool.hpp"
#include "montecarlo/collective_moves.hpp"
#include "montecarlo/eigenvalue_moves.hpp"
#include "montecarlo/fermion_hybrid_monte_carlo.hpp"
#include "montecarlo/fermion_metropolis.hpp"
#include "montecarlo/hybrid_monte_carlo.hpp"
#include "montecarlo/metropolis.hpp"
#include "montecarlo/multicanonical.hpp"
#include "montecarlo/pseudofermion_hybrid_monte_carlo.hpp"
#include "random/gsl_rng.hpp"

namespace mvl::python {

namespace {

// A Metropolis, a HybridMonteCarlo or a Multicanonical (exactly one of the
// pointers), with what the eigenvalue moves share with it: its action and its
// generator.
struct Sampler {
  Metropolis* metropolis = nullptr;
  HybridMonteCarlo* hmc = nullptr;
  Multicanonical* multicanonical = nullptr;

  const void* identity() const {
    if (metropolis) return metropolis;
    if (hmc) return hmc;
    return multicanonical;
  }
  IAlgorithm& algorithm() const {
    if (metropolis) return *metropolis;
    if (hmc) return *hmc;
    return *multicanonical;
  }
  GslRng& generator() const {
    if (metropolis) return metropolis->generator();
    if (hmc) return hmc->generator();
    return multicanonical->generator();
  }

  // One call of the sampler (its sweeps or trajectories); with
  // eigenvalue_sweeps > 0 each of its sweeps is followed by that many sweeps
  // of eigenvalue moves, and then, with collective_moves > 0, by that many
  // rounds of collective moves, so that the chain does not depend on how its
  // sweeps are split into calls. Returns the sampler's acceptance rate.
  double update(DiracOperator& dirac, int eigenvalue_sweeps, int collective_moves = 0) const {
    const int calls = this->calls();
    if ((eigenvalue_sweeps == 0 && collective_moves == 0) || calls == 0) return algorithm().update_dirac(dirac);
    set_calls(1);
    double accepted = 0.0;
    for (int call = 0; call < calls; ++call) {
      accepted += algorithm().update_dirac(dirac);
      if (eigenvalue_sweeps > 0) eigenvalue_sweeps_of(dirac, eigenvalue_sweeps);
      if (collective_moves > 0) collective_moves_of(dirac, collective_moves);
    }
    set_calls(calls);
    return accepted / calls;
  }

  // Rounds of collective moves with the sampler's action, as the eigenvalue
  // moves take it.
  CollectiveMoveCounts collective_moves_of(DiracOperator& dirac, int rounds) const {
    if (multicanonical) return mvl::collective_moves(dirac, multicanonical->trace_action(), rounds, generator());
    if (metropolis) {
      const SamplerSettings settings = metropolis->settings();
      return mvl::collective_moves(dirac, settings.g_2, settings.g_4, rounds, generator());
    }
    return mvl::collective_moves(dirac, hmc->get_g2(), hmc->get_g4(), rounds, generator());
  }

  // Eigenvalue moves with the sampler's action: g_2 Tr D^2 + g_4 Tr D^4, or
  // W(Tr D^2) + g_4 Tr D^4 for a Multicanonical.
  EigenvalueMoveCounts eigenvalue_sweeps_of(DiracOperator& dirac, int sweeps) const {
    if (multicanonical) return mvl::eigenvalue_sweeps(dirac, multicanonical->trace_action(), sweeps, generator());
    if (metropolis) {
      const SamplerSettings settings = metropolis->settings();
      return mvl::eigenvalue_sweeps(dirac, settings.g_2, settings.g_4, sweeps, generator());
    }
    return mvl::eigenvalue_sweeps(dirac, hmc->get_g2(), hmc->get_g4(), sweeps, generator());
  }

 private:
  int calls() const {
    if (metropolis) return metropolis->settings().num_steps;
    if (hmc) return hmc->get_num_trajectories();
    return multicanonical->settings().num_steps;
  }
  void set_calls(int calls) const {
    if (metropolis) {
      SamplerSettings settings = metropolis->settings();
      settings.num_steps = calls;
      metropolis->set_settings(settings);
    } else if (hmc) {
      hmc->set_num_trajectories(calls);
    } else {
      MulticanonicalSettings settings = multicanonical->settings();
      settings.num_steps = calls;
      multicanonical->set_settings(settings);
    }
  }
};

// A FermionMetropolis, or a FermionHybridMonteCarlo or Multicanonical with
// flavours > 0: a sampler of exp(-S) |det' D|^k (exp(-W - g_4 Tr D^4) |det' D|^k),
// which the moves of exp(-S) alone must not follow.
bool has_fermions(const Sampler& sampler) {
  if (dynamic_cast<const FermionMetropolis*>(sampler.metropolis) != nullptr) return true;
  if (sampler.multicanonical != nullptr) return sampler.multicanonical->flavours() > 0;
  if (const auto* pseudo = dynamic_cast<const PseudofermionHybridMonteCarlo*>(sampler.hmc)) {
    return pseudo->flavours() > 0;
  }
  const auto* hmc = dynamic_cast<const FermionHybridMonteCarlo*>(sampler.hmc);
  return hmc != nullptr && hmc->flavours() > 0;
}

Sampler sampler_of(const py::handle& sampler) {
  if (py::isinstance<Metropolis>(sampler)) return {sampler.cast<Metropolis*>(), nullptr, nullptr};
  if (py::isinstance<HybridMonteCarlo>(sampler)) return {nullptr, sampler.cast<HybridMonteCarlo*>(), nullptr};
  if (py::isinstance<Multicanonical>(sampler)) return {nullptr, nullptr, sampler.cast<Multicanonical*>()};
  throw py::type_error("a sampler is a _mvl.Metropolis, an mvl._engine.HybridMonteCarlo or an mvl._engine.Multicanonical");
}

// Eigenvalue moves need one matrix; refused before any sampler call.
void check_eigenvalue_sweeps(int eigenvalue_sweeps, const DiracOperator& dirac) {
  if (eigenvalue_sweeps < 0) throw py::value_error("eigenvalue_sweeps must be non-negative");
  if (eigenvalue_sweeps > 0 && dirac.get_num_matrices() != 1) {
    throw py::value_error("eigenvalue moves need a type with one matrix, (1, 0) or (0, 1)");
  }
}

// Collective moves need g_4 > 0 and more than two degrees of freedom, and know
// only exp(-S) (not with fermions); refused before any sampler call.
void check_collective_moves(int collective_moves, const Sampler& sampler, const DiracOperator& dirac) {
  if (collective_moves < 0) throw py::value_error("collective_moves must be non-negative");
  if (collective_moves == 0) return;
  if (has_fermions(sampler)) {
    throw py::value_error("collective moves sample exp(-S) alone: not with fermions");
  }
  const double g_4 = sampler.multicanonical ? sampler.multicanonical->settings().g_4
                     : sampler.metropolis   ? sampler.metropolis->settings().g_4
                                            : sampler.hmc->get_g4();
  if (!(g_4 > 0.0)) throw py::value_error("collective moves need g_4 > 0");
  if (dilatation_degrees_of_freedom(dirac) <= 2) {
    throw py::value_error("collective moves need more than two degrees of freedom (n N^2 - n_L > 2)");
  }
}

// A Multicanonical whose weight the eigenvalue moves cannot bound is refused
// before any sampler call (TabulatedTraceAction).
// So is a sampler with fermions: the moves know only exp(-S).
void check_eigenvalue_action(const Sampler& sampler, int eigenvalue_sweeps) {
  if (eigenvalue_sweeps > 0 && has_fermions(sampler)) {
    throw py::value_error("eigenvalue moves sample exp(-S) alone: not with fermions");
  }
  if (eigenvalue_sweeps == 0 || sampler.multicanonical == nullptr) return;
  try {
    sampler.multicanonical->trace_action();
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
}

// Eigenvalue moves and the fermion determinant call LAPACK on small matrices
// (side N, or the d (4 N - 4) rows of a single-entry change), where OpenBLAS's
// own threads cost far more than they give: a FermionMetropolis sweep at
// (1, 0), N = 8 takes 107 ms with them and 2.2 ms on one thread.
bool wants_one_blas_thread(const Sampler& sampler, int eigenvalue_sweeps) {
  return eigenvalue_sweeps > 0 || has_fermions(sampler);
}

// `work(sampler, operator)` with both claimed for this thread, the interpreter
// lock released and, when eigenvalue moves or fermions run, OpenBLAS on one thread.
template <class Work>
auto on_claimed(const py::object& sampler, DiracOperator* dirac, int eigenvalue_sweeps, int collective_moves,
                const Work& work) {
  const Sampler chosen = sampler_of(sampler);
  DiracOperator& target = require_operator(dirac);
  check_eigenvalue_sweeps(eigenvalue_sweeps, target);
  check_collective_moves(collective_moves, chosen, target);
  const ExclusiveUse guard({chosen.identity(), &target});
  check_eigenvalue_action(chosen, eigenvalue_sweeps);
  const py::gil_scoped_release unlocked;
  const SingleThreadedBlas blas(wants_one_blas_thread(chosen, eigenvalue_sweeps));
  return work(chosen, target);
}

struct ReplicaSweeps {
  std::vector<double> rates, trace_d2, trace_d4, skewness;
};

// One call of sampler k on operator k for every k, spread over `threads`
// threads; then Tr D^2, Tr D^4 and (if asked, else NaN) the spectral
// skewness of every operator. Each pair is independent of the others, so the
// results do not depend on the threads.
ReplicaSweeps update_replicas(const std::vector<Sampler>& samplers, const std::vector<DiracOperator*>& operators,
                              int eigenvalue_sweeps, int collective_moves, bool skewness, int threads) {
  const std::size_t count = samplers.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ReplicaSweeps out{std::vector<double>(count), std::vector<double>(count), std::vector<double>(count),
                    std::vector<double>(count, nan)};
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> failures(count);
  auto work = [&]() {
    for (std::size_t k = next++; k < count; k = next++) {
      try {
        out.rates[k] = samplers[k].update(*operators[k], eigenvalue_sweeps, collective_moves);
        out.trace_d2[k] = operators[k]->trace_d2();
        out.trace_d4[k] = operators[k]->trace_d4();
        if (skewness) out.skewness[k] = spectral_skewness(*operators[k]);
      } catch (...) {
        failures[k] = std::current_exception();
      }
    }
  };
  WorkerPool::run(std::min(threads, static_cast<int>(count)), work);
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return out;
}

}  // namespace

void bind_run(py::module_& module) {
  module.def(
      "update",
      [](const py::object& sampler, DiracOperator* dirac, int eigenvalue_sweeps, int collective_moves) {
        return on_claimed(sampler, dirac, eigenvalue_sweeps, collective_moves,
                          [&](const Sampler& chosen, DiracOperator& target) {
                            return chosen.update(target, eigenvalue_sweeps, collective_moves);
                          });
      },
      py::arg("sampler"), py::arg("dirac"), py::arg("eigenvalue_sweeps") = 0, py::arg("collective_moves") = 0,
      "sampler.update_dirac(dirac) without holding the interpreter lock, so that other threads\n"
      "run meanwhile; the sampler is a _mvl.Metropolis, a HybridMonteCarlo or a Multicanonical. With\n"
      "eigenvalue_sweeps > 0 (types (1, 0) and (0, 1)), each sweep (trajectory) of the call is\n"
      "followed by that many sweeps of eigenvalue moves drawing from the sampler's generator\n"
      "(see eigenvalue_sweeps), and then, with collective_moves > 0, by that many rounds of\n"
      "collective moves (see collective_moves). With both 0 the call is sampler.update_dirac(dirac)\n"
      "bit for bit. Returns the sampler's acceptance rate. An operator or a sampler\n"
      "already in such a call elsewhere is refused with RuntimeError.");
  module.def(
      "update_replicas",
      [](const std::vector<py::object>& samplers, const std::vector<DiracOperator*>& operators, int threads,
         int eigenvalue_sweeps, bool skewness, int collective_moves) {
        if (samplers.size() != operators.size()) throw py::value_error("one sampler per operator");
        if (threads < 1) throw py::value_error("threads must be at least 1");
        std::vector<Sampler> chosen;
        std::vector<const void*> objects;
        for (const py::object& sampler : samplers) {
          chosen.push_back(sampler_of(sampler));
          objects.push_back(chosen.back().identity());
        }
        for (std::size_t k = 0; k < operators.size(); ++k) {
          const DiracOperator& dirac = require_operator(operators[k]);
          check_eigenvalue_sweeps(eigenvalue_sweeps, dirac);
          check_collective_moves(collective_moves, chosen[k], dirac);
          objects.push_back(operators[k]);
        }
        const ExclusiveUse guard(std::move(objects));
        for (const Sampler& sampler : chosen) check_eigenvalue_action(sampler, eigenvalue_sweeps);
        ReplicaSweeps sweeps;
        {
          const py::gil_scoped_release unlocked;
          const bool one_thread = std::any_of(chosen.begin(), chosen.end(), [&](const Sampler& sampler) {
            return wants_one_blas_thread(sampler, eigenvalue_sweeps);
          });
          const SingleThreadedBlas blas(one_thread);
          sweeps = update_replicas(chosen, operators, eigenvalue_sweeps, collective_moves, skewness, threads);
        }
        return std::make_tuple(sweeps.rates, sweeps.trace_d2, sweeps.trace_d4, sweeps.skewness);
      },
      py::arg("samplers"), py::arg("operators"), py::arg("threads"), py::arg("eigenvalue_sweeps") = 0,
      py::arg("skewness") = false, py::arg("collective_moves") = 0,
      "update(samplers[k], operators[k], eigenvalue_sweeps, collective_moves) for every k, on\n"
      "`threads` threads\n"
      "without the interpreter lock; returns the acceptance rates, Tr D^2, Tr D^4 and, with\n"
      "`skewness`, the spectral skewness <lambda^3> / <lambda^2>^(3/2) of every operator\n"
      "afterwards (NaN without). The results do not depend on `threads`.");
  module.def(
      "eigenvalue_sweeps",
      [](const py::object& sampler, DiracOperator* dirac, int sweeps) {
        return on_claimed(sampler, dirac, sweeps, 0, [&](const Sampler& chosen, DiracOperator& target) {
          const EigenvalueMoveCounts counts = chosen.eigenvalue_sweeps_of(target, sweeps);
          return std::make_tuple(counts.proposed, counts.accepted, counts.reflections);
        });
      },
      py::arg("sampler"), py::arg("dirac"), py::arg("sweeps"),
      "`sweeps` sweeps of eigenvalue moves on a type (1, 0) or (0, 1) operator, with the action\n"
      "of `sampler` (g_2 Tr D^2 + g_4 Tr D^4, or W(Tr D^2) + g_4 Tr D^4 for a Multicanonical, which\n"
      "needs g_4 > 0 or a weight rising everywhere: ValueError otherwise) and variates from its\n"
      "generator; each sweep moves N single eigenvalues of the\n"
      "matrix (exact Metropolis-Hastings, proposals from the conditional density of the\n"
      "eigenvalue) and then reflects the matrix with probability 1/2. Returns the moves proposed,\n"
      "the moves accepted and the reflections made.");
  module.def(
      "collective_moves",
      [](const py::object& sampler, DiracOperator* dirac, int rounds) {
        return on_claimed(sampler, dirac, 0, rounds, [&](const Sampler& chosen, DiracOperator& target) {
          const CollectiveMoveCounts counts = chosen.collective_moves_of(target, rounds);
          return std::make_tuple(counts.trace_proposed, counts.trace_accepted, counts.dilatations_proposed,
                                 counts.dilatations_accepted);
        });
      },
      py::arg("sampler"), py::arg("dirac"), py::arg("rounds"),
      "`rounds` rounds of collective moves on `dirac` with the action of `sampler`\n"
      "(g_2 Tr D^2 + g_4 Tr D^4, or W(Tr D^2) + g_4 Tr D^4 for a Multicanonical; g_4 > 0, else\n"
      "ValueError) and variates from its generator. A round draws the trace mode Tr M_k / N of\n"
      "every H-type matrix in turn from its conditional density (M_k -> M_k + a 1 changes D by\n"
      "2 a Gamma_k (x) 1 (x) 1, so the action is a quartic in a), then the dilatation D -> r D from\n"
      "r^(dof - 1) exp(-S(r D)), dof = n N^2 - n_L; each is an exact independence\n"
      "Metropolis-Hastings step from a close tabulation of the conditional density, three variates\n"
      "per move. Returns the trace-mode moves proposed and accepted and the dilatations proposed\n"
      "and accepted.");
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
      "spectral_skewness",
      [](const py::array_t<double, py::array::c_style | py::array::forcecast>& spectrum) {
        if (spectrum.ndim() != 1) throw py::value_error("spectral_skewness takes one spectrum, a 1-d array");
        return spectral_skewness(arma::vec(spectrum.data(), static_cast<arma::uword>(spectrum.size())));
      },
      py::arg("spectrum"),
      "The spectral skewness <lambda^3> / <lambda^2>^(3/2) of one spectrum (0 for an empty one or\n"
      "one of zeros): the function that update_replicas applies to the spectrum of each operator.");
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
