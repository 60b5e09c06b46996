#pragma once

// The samplers' generator lives in random/gsl_rng.hpp. This name stays for the
// bindings of _mvl, whose sources include it under the samplers' folder.
#include "random/gsl_rng.hpp"
