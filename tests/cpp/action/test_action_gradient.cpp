// Checks of the gradient of S against finite differences of the closed
// formulas trace_d2 / trace_d4, and of the traces it reports against those
// formulas.

#include <gtest/gtest.h>

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "action/action_gradient.hpp"
#include "dirac/dirac_operator.hpp"
#include "dirac_test_support.hpp"
#include "operator_cases.hpp"
#include "random/gaussian_hermitian.hpp"
#include "random/gsl_rng.hpp"
#include "tolerances.hpp"

namespace {

using mvl::test::kRelativeGradientTolerance;
using mvl::test::kRelativeTraceTolerance;
using Signature = mvl::test::OperatorCase;

constexpr double kG2 = -1.3;
constexpr double kG4 = 0.7;

arma::cx_mat random_hermitian(mvl::GslRng& rng, int dim) {
  arma::cx_mat h(dim, dim);
  mvl::fill_gaussian_hermitian(rng, h);
  return h;
}

// The unit Hermitian directions of one matrix: E_ii, E_ij + E_ji, i(E_ij - E_ji).
std::vector<arma::cx_mat> entry_directions(int dim) {
  std::vector<arma::cx_mat> result;
  for (int i = 0; i < dim; ++i) {
    for (int j = i; j < dim; ++j) {
      arma::cx_mat e(dim, dim, arma::fill::zeros);
      if (i == j) {
        e(i, i) = 1.0;
        result.push_back(e);
        continue;
      }
      e(i, j) = e(j, i) = 1.0;
      result.push_back(e);
      e(i, j) = mvl::test::kImag;
      e(j, i) = -mvl::test::kImag;
      result.push_back(e);
    }
  }
  return result;
}

class GradientOnSignature : public testing::TestWithParam<Signature> {
 protected:
  void SetUp() override {
    const Signature s = GetParam();
    dirac = std::make_unique<mvl::DiracOperator>(s.p, s.q, s.dim);
    mvl::GslRng rng(700u + 10u * static_cast<std::uint32_t>(s.p) + static_cast<std::uint32_t>(s.q));
    dirac->randomize(rng);
    mvl::ActionGradient gradient_of(*dirac, kG2, kG4);
    traces = gradient_of.evaluate(*dirac->get_matrices(), gradient);
  }

  double action() const { return kG2 * dirac->trace_d2() + kG4 * dirac->trace_d4(); }

  // dS(M_k + e H)/de at 0 from the five-point stencil
  // (-S(2h) + 8 S(h) - 8 S(-h) + S(-2h)) / 12h, which is exact for S of degree
  // four in e, so that only rounding separates it from the derivative.
  double stencil_derivative(int k, const arma::cx_mat& direction) {
    arma::cx_mat& m = (*dirac->get_matrices())[k];
    const arma::cx_mat original = m;
    const double h = 0.25;
    auto at = [&](double e) {
      m = original + e * direction;
      return action();
    };
    const double result = (-at(2 * h) + 8.0 * at(h) - 8.0 * at(-h) + at(-2 * h)) / (12.0 * h);
    m = original;
    return result;
  }

  // |tr(G_k H) - stencil| within the tolerance, relative to the larger of the
  // derivative and the size of the two terms of S, at which the stencil rounds.
  void expect_directional_derivative(int k, const arma::cx_mat& direction) {
    const double expected = stencil_derivative(k, direction);
    const double actual = std::real(arma::trace(gradient[k] * direction));
    const double terms = std::abs(kG2 * traces.trace_d2) + std::abs(kG4 * traces.trace_d4);
    const double scale = std::max(std::abs(expected), terms);
    EXPECT_LE(std::abs(actual - expected), kRelativeGradientTolerance * scale)
        << "matrix " << k << ": " << actual << " vs " << expected;
  }

  std::unique_ptr<mvl::DiracOperator> dirac;
  std::vector<arma::cx_mat> gradient;
  mvl::ActionTraces traces{};
};

TEST_P(GradientOnSignature, RandomDirectionsMatchStencil) {
  mvl::GslRng rng(91u);
  for (int k = 0; k < dirac->get_num_matrices(); ++k) {
    for (int trial = 0; trial < 2; ++trial) expect_directional_derivative(k, random_hermitian(rng, GetParam().dim));
  }
}

TEST_P(GradientOnSignature, EntryDirectionsMatchStencil) {
  const std::vector<arma::cx_mat> directions = entry_directions(GetParam().dim);
  for (int k = 0; k < dirac->get_num_matrices(); ++k) {
    for (const arma::cx_mat& e : directions) expect_directional_derivative(k, e);
  }
}

// Tr D^2 and Tr D^4 from Euler's identity against the closed formulas.
TEST_P(GradientOnSignature, ReportedTracesMatchClosedFormulas) {
  const double d2 = dirac->trace_d2(), d4 = dirac->trace_d4();
  EXPECT_LE(std::abs(traces.trace_d2 - d2), kRelativeTraceTolerance * std::abs(d2));
  EXPECT_LE(std::abs(traces.trace_d4 - d4), kRelativeTraceTolerance * std::abs(d4));
}

// Exactly Hermitian; for L-type matrices traceless up to rounding relative to
// the diagonal's size.
TEST_P(GradientOnSignature, HermitianAndTracelessForLType) {
  ASSERT_EQ(gradient.size(), static_cast<std::size_t>(dirac->get_num_matrices()));
  for (int k = 0; k < dirac->get_num_matrices(); ++k) {
    EXPECT_TRUE(mvl::test::exactly_self_adjoint(gradient[k])) << "matrix " << k;
    if (k < dirac->get_num_h()) continue;
    const double size = arma::accu(arma::abs(gradient[k].diag()));
    EXPECT_LE(std::abs(arma::trace(gradient[k])), kRelativeTraceTolerance * size) << "matrix " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(UpToFiveGammas, GradientOnSignature, testing::ValuesIn(mvl::test::small_operator_cases({3})),
                         mvl::test::operator_case_name);

// A set of matrices other than the operator's own: the gradient reads only
// what evaluate() is given, and one object serves repeated evaluations.
TEST(ActionGradient, EvaluatesTheMatricesItIsGiven) {
  mvl::DiracOperator dirac(1, 2, 4);
  mvl::GslRng rng(12u);
  dirac.randomize(rng);
  mvl::DiracOperator other(1, 2, 4);
  other.randomize(rng);
  mvl::ActionGradient shared(dirac, kG2, kG4);
  std::vector<arma::cx_mat> first, second, fresh;
  shared.evaluate(*dirac.get_matrices(), first);
  const mvl::ActionTraces traces = shared.evaluate(*other.get_matrices(), second);
  mvl::ActionGradient(other, kG2, kG4).evaluate(*other.get_matrices(), fresh);
  EXPECT_LE(std::abs(traces.trace_d4 - other.trace_d4()), kRelativeTraceTolerance * std::abs(other.trace_d4()));
  for (std::size_t k = 0; k < second.size(); ++k) {
    EXPECT_TRUE(mvl::test::exactly_equal(second[k], fresh[k]));
    EXPECT_FALSE(mvl::test::exactly_equal(second[k], first[k]));
  }
}

}  // namespace
