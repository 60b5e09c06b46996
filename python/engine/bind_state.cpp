#include <algorithm>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>

#include "clifford/hermitian.hpp"
#include "dirac/condensate.hpp"
#include "dirac/dirac_operator.hpp"
#include "engine.hpp"
#include "montecarlo/hybrid_monte_carlo.hpp"
#include "montecarlo/metropolis.hpp"
#include "montecarlo/multicanonical.hpp"
#include "random/gsl_rng.hpp"
#include "random/ranlxd1.hpp"

namespace mvl::python {

namespace {

using ComplexArray = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;

// The random matrices as one array [k, row, column] = M_k(row, column).
ComplexArray matrices_of(const DiracOperator& dirac) {
  const std::vector<arma::cx_mat>& matrices = *dirac.get_matrices();
  const ssize_t n = static_cast<ssize_t>(matrices.size());
  const ssize_t side = dirac.get_matrix_dimension();
  ComplexArray result({n, side, side});
  auto view = result.mutable_unchecked<3>();
  for (ssize_t k = 0; k < n; ++k) {
    for (ssize_t r = 0; r < side; ++r) {
      for (ssize_t c = 0; c < side; ++c) view(k, r, c) = matrices[k](r, c);
    }
  }
  return result;
}

// Replaces the random matrices; the shape must match and every matrix must be
// exactly Hermitian, or nothing changes.
void set_matrices_of(DiracOperator& dirac, const ComplexArray& values) {
  std::vector<arma::cx_mat>& matrices = *dirac.get_matrices();
  const ssize_t n = static_cast<ssize_t>(matrices.size());
  const ssize_t side = dirac.get_matrix_dimension();
  if (values.ndim() != 3 || values.shape(0) != n || values.shape(1) != side || values.shape(2) != side) {
    throw py::value_error("matrices must have shape (" + std::to_string(n) + ", " + std::to_string(side) + ", " +
                          std::to_string(side) + ") for this operator");
  }
  auto view = values.unchecked<3>();
  std::vector<arma::cx_mat> replacement(matrices.size(), arma::cx_mat(side, side));
  for (ssize_t k = 0; k < n; ++k) {
    for (ssize_t r = 0; r < side; ++r) {
      for (ssize_t c = 0; c < side; ++c) replacement[k](r, c) = view(k, r, c);
    }
    if (!is_exactly_hermitian(replacement[k])) {
      throw py::value_error("matrix " + std::to_string(k) + " is not exactly Hermitian");
    }
  }
  matrices = std::move(replacement);
}

// The generator's state as fourteen integers: the twelve 48-bit words, the
// carry and the count of words returned from the current block.
std::vector<std::uint64_t> words_of(const Ranlxd1State& state) {
  std::vector<std::uint64_t> words(state.words.begin(), state.words.end());
  words.push_back(state.carry);
  words.push_back(state.returned);
  return words;
}

Ranlxd1State state_of(const std::vector<std::uint64_t>& words) {
  Ranlxd1State state{};
  if (words.size() != state.words.size() + 2) {
    throw py::value_error("a ranlxd1 state has " + std::to_string(state.words.size() + 2) + " integers, got " +
                          std::to_string(words.size()));
  }
  std::copy(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(state.words.size()), state.words.begin());
  const std::uint64_t carry = words[state.words.size()], returned = words[state.words.size() + 1];
  if (carry > 1 || returned > 12) throw py::value_error("a ranlxd1 state has a carry of 0 or 1 and returned in 1 .. 12");
  state.carry = static_cast<std::uint32_t>(carry);
  state.returned = static_cast<std::uint32_t>(returned);
  try {
    check_ranlxd1_state(state);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
  return state;
}

SamplerSettings settings_of(const Metropolis& sampler) { return sampler.settings(); }
SamplerSettings settings_of(const HybridMonteCarlo& sampler) {
  return {sampler.get_g2(), sampler.get_g4(), sampler.get_step_size(), sampler.get_num_trajectories()};
}
// A Multicanonical has no g_2 (its weight is set by set_weight): NaN on
// reading, ignored on writing.
SamplerSettings settings_of(const Multicanonical& sampler) {
  const MulticanonicalSettings s = sampler.settings();
  return {std::numeric_limits<double>::quiet_NaN(), s.g_4, s.scale, s.num_steps};
}
void set_settings_of(Metropolis& sampler, const SamplerSettings& settings) { sampler.set_settings(settings); }
void set_settings_of(HybridMonteCarlo& sampler, const SamplerSettings& settings) {
  sampler.set_couplings(settings.g_2, settings.g_4);
  sampler.set_step_size(settings.scale);
  sampler.set_num_trajectories(settings.num_steps);
}
// The way it moves (trajectory steps, jitter) is fixed when it is built.
void set_settings_of(Multicanonical& sampler, const SamplerSettings& settings) {
  MulticanonicalSettings changed = sampler.settings();
  changed.g_4 = settings.g_4;
  changed.scale = settings.scale;
  changed.num_steps = settings.num_steps;
  sampler.set_settings(changed);
}

// The settings and the generator of a sampler, read and written alike for
// every kind: (g_2, g_4, scale, calls) are the Metropolis (or multicanonical)
// proposal scale and sweeps per call, or the HMC step size and trajectories
// per call.
template <class Sampler>
void bind_sampler_state(py::module_& module) {
  module.def(
      "get_settings",
      [](Sampler& sampler) {
        const ExclusiveUse guard({&sampler});
        const SamplerSettings s = settings_of(sampler);
        return std::make_tuple(s.g_2, s.g_4, s.scale, s.num_steps);
      },
      py::arg("sampler"),
      "The sampler's (g_2, g_4, scale, num_steps): for Hybrid Monte Carlo the step size and the\n"
      "trajectories per call; for a Multicanonical g_2 is NaN (its weight is weight_table).");
  module.def(
      "set_settings",
      [](Sampler& sampler, double g_2, double g_4, double scale, int num_steps) {
        const ExclusiveUse guard({&sampler});
        try {
          set_settings_of(sampler, {g_2, g_4, scale, num_steps});
        } catch (const std::invalid_argument& error) {
          throw py::value_error(error.what());
        }
      },
      py::arg("sampler"), py::arg("g_2"), py::arg("g_4"), py::arg("scale"), py::arg("num_steps"),
      "Sets the sampler's couplings, scale (step size) and sweeps (trajectories) per call; its\n"
      "generator runs on. A Multicanonical ignores g_2 (its weight is set by set_weight).");
  module.def(
      "get_generator_state",
      [](Sampler& sampler) {
        const ExclusiveUse guard({&sampler});
        return words_of(sampler.generator().state());
      },
      py::arg("sampler"),
      "The state of the sampler's ranlxd1 generator: twelve 48-bit words, the carry, and the\n"
      "count of words returned from the current block.");
  module.def(
      "set_generator_state",
      [](Sampler& sampler, const std::vector<std::uint64_t>& words) {
        const Ranlxd1State state = state_of(words);
        const ExclusiveUse guard({&sampler});
        sampler.generator().set_state(state);
      },
      py::arg("sampler"), py::arg("state"),
      "Puts the sampler's generator into a state read by get_generator_state; ValueError for a\n"
      "state no generator can be in.");
}

}  // namespace

void bind_state(py::module_& module) {
  module.def(
      "get_matrices",
      [](DiracOperator* dirac) {
        const DiracOperator& source = require_operator(dirac);
        const ExclusiveUse guard({&source});
        return matrices_of(source);
      },
      py::arg("dirac"), "The random matrices M_k as a complex array of shape (n, N, N), copied.");
  module.def(
      "set_matrices",
      [](DiracOperator* dirac, const ComplexArray& values) {
        DiracOperator& target = require_operator(dirac);
        const ExclusiveUse guard({&target});
        set_matrices_of(target, values);
      },
      py::arg("dirac"), py::arg("matrices"),
      "Replaces the random matrices by an (n, N, N) array of exactly Hermitian matrices.");
  module.def(
      "condensate",
      [](DiracOperator* dirac) {
        const DiracOperator& source = require_operator(dirac);
        const ExclusiveUse guard({&source});
        const arma::vec modes = condensate(source);
        return py::array_t<double>(static_cast<py::ssize_t>(modes.n_elem), modes.memptr());
      },
      py::arg("dirac"), "The condensate c_k = Tr M_k / N of the H-type matrices, k = 0 .. n_H - 1, copied.");
  bind_sampler_state<Metropolis>(module);
  bind_sampler_state<HybridMonteCarlo>(module);
  bind_sampler_state<Multicanonical>(module);
}

}  // namespace mvl::python
