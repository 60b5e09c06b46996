#pragma once

// Means of seeded Markov-chain series with their errors, and the comparison
// of such a mean with an exact value of the ensemble.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "tolerances.hpp"

namespace mvl::test {

// Blocks of consecutive measurements per error estimate; each block must be
// much longer than the autocorrelation time of the series.
constexpr int kBlocks = 20;

struct Estimate {
  double mean;
  double error;
};

inline Estimate blocked_mean(const std::vector<double>& series) {
  const std::size_t per_block = series.size() / kBlocks;
  std::vector<double> means(kBlocks, 0.0);
  for (int b = 0; b < kBlocks; ++b) {
    for (std::size_t i = 0; i < per_block; ++i) means[b] += series[b * per_block + i];
    means[b] /= static_cast<double>(per_block);
  }
  double mean = 0.0;
  for (double m : means) mean += m;
  mean /= kBlocks;
  double spread = 0.0;
  for (double m : means) spread += (m - mean) * (m - mean);
  return {mean, std::sqrt(spread / (kBlocks - 1) / kBlocks)};
}

// The estimate lies within kStatisticalSigmas errors of `exact`, and its
// error is small enough (5 % of `scale`) for that to mean something.
inline void expect_within_sigmas(const Estimate& estimate, double exact, const std::string& what, double scale) {
  EXPECT_LE(std::abs(estimate.mean - exact), kStatisticalSigmas * estimate.error)
      << what << ": " << estimate.mean << " +- " << estimate.error << " against " << exact;
  EXPECT_LT(estimate.error, 0.05 * scale) << what;
}

inline void expect_within_sigmas(const Estimate& estimate, double exact, const std::string& what) {
  expect_within_sigmas(estimate, exact, what, std::abs(exact));
}

// For g_4 = 0 the weight is Gaussian in K = n N^2 - n_L coordinates with
// S = g_2 Tr D^2: <Tr D^2> = K / (2 g_2) and var(Tr D^2) = K / (2 g_2^2).
inline void expect_gaussian_moments(const std::vector<double>& trace_d2, double k, double g_2) {
  expect_within_sigmas(blocked_mean(trace_d2), k / (2.0 * g_2), "<Tr D^2>");
  double mean = 0.0;
  for (double x : trace_d2) mean += x;
  mean /= static_cast<double>(trace_d2.size());
  std::vector<double> squared_deviation;
  for (double x : trace_d2) squared_deviation.push_back((x - mean) * (x - mean));
  expect_within_sigmas(blocked_mean(squared_deviation), k / (2.0 * g_2 * g_2), "var Tr D^2");
}

}  // namespace mvl::test
