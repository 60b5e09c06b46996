#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "action/action.hpp"
#include "montecarlo/algorithm.hpp"
#include "pricing/trace_deltas.hpp"
#include "random/gsl_rng.hpp"
#include "random/rng.hpp"

namespace mvl {

// How a sampler prices its proposals. All give the same Delta S up to
// rounding, and so the same chain: `incremental` works from products cached
// for one update_dirac call, `kept` from products cached across calls for as
// long as the operator's matrices are those they were formed from (checked
// bit for bit at every call, see IncrementalTraces::adopt; any other change
// rebuilds them), `reference` calls delta_trace_d2 and delta_trace_d4 on the
// operator for every proposal.
enum class Pricing { incremental, reference, kept };

class GslRng;
namespace single_entry {
class IncrementalPricer;
}

// Everything but the generator that decides how a sampler continues.
struct SamplerSettings {
  double g_2;
  double g_4;
  double scale;
  int num_steps;
};

// Single-entry Metropolis sampling of the weight exp(-S), S = g_2 Tr D^2 + g_4 Tr D^4.
//
// One update_dirac call makes num_steps sweeps of n N^2 - n_L proposals (the
// trace of each L-type matrix does not enter D). Each proposal draws, from
// uniform(): u1 -> matrix m, u2 -> row i, u3 -> column j, u4 -> Re dz, and only
// for i != j u5 -> Im dz, each part being scale (2u - 1); then, unless
// Delta S < 0, u6 for the test exp(-Delta S) > u6. Accepted proposals are
// written into the operator at once. After an accepted diagonal change of an
// L-type matrix, a trace that has drifted far is removed (trace_drift.hpp).
//
// settings(), set_settings() and generator() expose the whole state of the
// sampler, so that a chain can be stopped and continued bit for bit.
class Metropolis : public IAlgorithm {
 public:
  Metropolis(double g_2, double g_4, double scale, int num_steps, std::uint32_t seed,
             Pricing pricing = Pricing::incremental);
  ~Metropolis() override;
  Metropolis(const Metropolis&) = delete;
  Metropolis& operator=(const Metropolis&) = delete;

  double update_dirac(IDiracOperator& dirac) override;

  SamplerSettings settings() const;
  void set_settings(const SamplerSettings& settings);
  GslRng& generator();

 private:
  std::unique_ptr<Action> action;
  double scale;
  int num_steps;
  std::unique_ptr<GslRng> rng;  // the concrete (final) type: direct calls in the hot loop
  Pricing pricing;
  // Pricing::kept only; reached only through IncrementalTraces::adopt.
  std::unique_ptr<single_entry::IncrementalPricer> kept_pricer;
};

// Draws the proposal's variates u1 .. u5 in the sampler's order.
// Generic in the generator so that the sampler's own (final) GslRng is called
// directly in the hot loop; any IRng works.
template <class Rng>
Proposal draw_proposal(Rng& rng, int num_matrices, int matrix_dimension, double scale) {
  Proposal proposal{};
  proposal.m = static_cast<int>(rng.uniform() * num_matrices);
  proposal.i = static_cast<int>(rng.uniform() * matrix_dimension);
  proposal.j = static_cast<int>(rng.uniform() * matrix_dimension);
  const double re = scale * (2.0 * rng.uniform() - 1.0);
  const double im = proposal.i != proposal.j ? scale * (2.0 * rng.uniform() - 1.0) : 0.0;
  proposal.dz = arma::cx_double(re, im);
  return proposal;
}

// The Metropolis decision: accept when delta_s < 0 without a variate, otherwise
// draw u and accept when exp(-delta_s) > u (so NaN is rejected).
template <class Rng>
bool metropolis_accepts(double delta_s, Rng& rng) {
  if (delta_s < 0.0) return true;
  return std::exp(-delta_s) > rng.uniform();
}

// accepted / (steps_per_sweep * num_steps), formed in 64 bits so long runs do
// not wrap: NaN when no proposal was made, -0.0 for a negative num_steps.
double acceptance_rate(std::int64_t accepted, std::int64_t steps_per_sweep, std::int64_t num_steps);

}  // namespace mvl
