#pragma once

#include <gsl/gsl_rng.h>

#include <cstdint>

#include "random/ranlxd1.hpp"
#include "random/rng.hpp"

namespace mvl {

// IRng on the stream of GSL's ranlxd1 generator (luxury level 1 of the RANLUX
// double-precision family) seeded once with gsl_rng_set and never reseeded:
// uniform() is exactly gsl_rng_uniform and gaussian() exactly gsl_ran_gaussian
// on that stream. The stream is computed by Ranlxd1; GSL computes the normal
// variates on it through ranlxd1_gsl_type().
class GslRng final : public IRng {
 public:
  explicit GslRng(std::uint32_t seed);
  GslRng(const GslRng&) = delete;
  GslRng& operator=(const GslRng&) = delete;

  double gaussian(double standard_deviation) override;
  double uniform() override { return generator.uniform(); }

  // The exact position in the stream, for checkpoints.
  Ranlxd1State state() const { return generator.state(); }
  // Continues from `state`; throws std::invalid_argument for an impossible one.
  void set_state(const Ranlxd1State& state) { generator.set_state(state); }

 private:
  Ranlxd1 generator;
  gsl_rng handle;  // GSL's view of `generator`
};

}  // namespace mvl
