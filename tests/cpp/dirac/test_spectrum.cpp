// The structured spectrum paths of get_eigenvalues against the Hermitian
// eigen-solver applied to the Kronecker-built matrix.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "dirac/dirac_operator.hpp"
#include "operator_cases.hpp"
#include "random/gsl_rng.hpp"
#include "tolerances.hpp"

namespace mvl {
namespace {

using SpectrumCase = test::OperatorCase;

// Each case must be unique, because GoogleTest rejects repeated parameter names: an added case
// must not repeat one from the small list.
std::vector<SpectrumCase> spectrum_cases() {
  std::vector<SpectrumCase> cases = test::small_operator_cases({1, 2, 3});
  cases.push_back({1, 3, 5});
  cases.push_back({1, 0, 7});
  cases.push_back({0, 1, 6});
  cases.push_back({0, 3, 5});
  cases.push_back({3, 4, 2});
  return cases;
}

class Spectrum : public testing::TestWithParam<SpectrumCase> {};

TEST_P(Spectrum, AgreesWithEigenSolverOfBuiltMatrix) {
  const SpectrumCase c = GetParam();
  DiracOperator dirac(c.p, c.q, c.dim);
  GslRng rng(31u + static_cast<unsigned>(c.dim));
  dirac.randomize(rng);
  const arma::vec reference = arma::eig_sym(dirac.build_dirac_matrix());
  const arma::vec spectrum = dirac.get_eigenvalues();
  // Fatal on a mismatch, since Armadillo throws when vectors of different lengths are subtracted
  // below.
  ASSERT_EQ(spectrum.n_elem, reference.n_elem);
  EXPECT_TRUE(spectrum.is_sorted("ascend"));
  // Eigenvalues are paired by rank, as eig_sym also returns ascending order. The bound scales with
  // the largest |eigenvalue|; "less or equal" lets D = 0 pass as 0 <= 0, for instance type (0, 1)
  // at N = 1.
  EXPECT_LE(arma::abs(spectrum - reference).max(), test::kSpectrumTolerance * arma::abs(reference).max());
}

INSTANTIATE_TEST_SUITE_P(SmallTypes, Spectrum, testing::ValuesIn(spectrum_cases()), test::operator_case_name);

// A non-finite entry fails as the general solver does, on every path.
TEST(SpectrumFailure, NonFiniteEntryFailsOnEveryPath) {
  for (auto [p, q] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}, std::pair{1, 2}, std::pair{2, 2}}) {
    // For type (0, 1) the infinite entry gives inf - inf = NaN in D, not just an infinity.
    DiracOperator dirac(p, q, 2);
    (*dirac.get_matrices())[0](1, 1) = std::numeric_limits<double>::infinity();
    EXPECT_THROW(
        {
          try {
            dirac.get_eigenvalues();
          } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "eig_sym(): decomposition failed");
            // Rethrown so that EXPECT_THROW still sees the exception after its message is checked;
            // swallowing it here would count as no throw.
            throw;
          }
        },
        std::runtime_error)
        << "type (" << p << ", " << q << ")";
  }
}

}  // namespace
}  // namespace mvl
