#pragma once

#include <gsl/gsl_rng.h>

#include <cstdint>

#include "montecarlo/rng.hpp"

namespace mvl {

// IRng over one GSL generator of type ranlxd1 (luxury level 1 of the RANLUX
// double-precision family), seeded once with gsl_rng_set and never reseeded.
// The variates are exactly gsl_rng_uniform and gsl_ran_gaussian of that stream.
class GslRng : public IRng {
 public:
  explicit GslRng(std::uint32_t seed);
  ~GslRng() override;
  GslRng(const GslRng&) = delete;
  GslRng& operator=(const GslRng&) = delete;

  double gaussian(double standard_deviation) override;
  double uniform() override;

 private:
  gsl_rng* generator;
};

}  // namespace mvl
