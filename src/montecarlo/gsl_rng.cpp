/*
 * Owns one GSL ranlxd1 generator, allocated and seeded on construction and freed on destruction;
 * both kinds of draw advance the same state, so call order fixes the variates.
 */
#include "montecarlo/gsl_rng.hpp"

#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include <new>

namespace mvl {

GslRng::GslRng(std::uint32_t seed) : generator(gsl_rng_alloc(gsl_rng_ranlxd1)) {
  if (generator == nullptr) throw std::bad_alloc();
  gsl_rng_set(generator, seed);
}

GslRng::~GslRng() {
  if (generator != nullptr) gsl_rng_free(generator);
}

double GslRng::gaussian(double standard_deviation) { return gsl_ran_gaussian(generator, standard_deviation); }

double GslRng::uniform() { return gsl_rng_uniform(generator); }

}  // namespace mvl
