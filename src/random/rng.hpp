#pragma once

namespace mvl {

// Source of random variates.
//
// Implementations guarantee that the sequence of values is a pure function of
// the seed they were built with and of the sequence of calls made: gaussian and
// uniform draw on one stream, so interleaving them shifts what follows.
class IRng {
 public:
  virtual ~IRng() = default;
  // A normal variate with mean 0 and the given standard deviation.
  virtual double gaussian(double standard_deviation) = 0;
  // A uniform variate on [0, 1); never 1.0.
  virtual double uniform() = 0;
};

}  // namespace mvl
