/*
 * Hands GSL a handle whose state pointer is the member generator, so gaussian() and uniform()
 * advance one shared position.
 */
#include "random/gsl_rng.hpp"

#include <gsl/gsl_randist.h>

#include "random/ranlxd1_gsl.hpp"

namespace mvl {

GslRng::GslRng(std::uint32_t seed) : generator(seed), handle{ranlxd1_gsl_type(), &generator} {}

double GslRng::gaussian(double standard_deviation) { return gsl_ran_gaussian(&handle, standard_deviation); }

}  // namespace mvl
