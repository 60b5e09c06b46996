#pragma once

#include <gsl/gsl_rng.h>

#include "random/ranlxd1.hpp"

namespace mvl {

// Ranlxd1 as a GSL generator type ("mvl_ranlxd1"), so that GSL's
// distributions (gsl_ran_gaussian, ...) run on it unchanged: gsl_rng_set,
// gsl_rng_uniform and gsl_rng_get (the top 32 bits of the word) give exactly
// what they give on gsl_rng_ranlxd1, and so does every distribution built on them.
const gsl_rng_type* ranlxd1_gsl_type();

// The state of `generator`, of type gsl_rng_ranlxd1 (GSL's own) or
// ranlxd1_gsl_type(). Throws std::invalid_argument for another type, or for
// GSL state bytes that do not hold a possible state.
Ranlxd1State ranlxd1_state_of(const gsl_rng* generator);

// Puts `generator` (of either type above) into `state`, from which it goes on
// exactly as a Ranlxd1 set to that state. Throws std::invalid_argument for
// another type or an impossible state (see check_ranlxd1_state).
void set_ranlxd1_state(gsl_rng* generator, const Ranlxd1State& state);

}  // namespace mvl
