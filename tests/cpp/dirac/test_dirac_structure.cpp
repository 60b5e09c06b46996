/*
 * Checks how a DiracOperator is built and what it holds: constructor errors, sizes, signs,
 * starting matrices, Gamma products, the table of four-fold traces, random filling and the typed
 * accessors. The tests construct an operator from (p, q, dim), read it through its getters and
 * compare the results with tabulated counts, support helpers or values recomputed here. Matrix and
 * trace comparisons are exact, with no tolerance. The limit on p + q is shared state outside any
 * operator, so the tests that change it use a fixture that puts it back to 16.
 */
#include <gtest/gtest.h>

#include <armadillo>
#include <climits>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "clifford/clifford.hpp"
#include "dirac/dirac_operator.hpp"
#include "dirac_test_support.hpp"
#include "random/gsl_rng.hpp"

namespace {

using mvl::DiracOperator;
using mvl::test::exactly_equal;
using mvl::test::exactly_self_adjoint;
using mvl::test::GammaProducts;
using mvl::test::kImag;
using mvl::test::ScriptedRng;

// Compared as a whole string, so rewording the constructor's message means changing it here too.
const std::string kBadDimension = "Matrix dimension 'dim' must be strictly positive.";

// Turns the outcome of a construction into text, so that a single EXPECT_EQ tells the right
// message from a wrong one, a wrong exception type and no exception. std::invalid_argument derives
// from std::exception and has to be caught first, or its message would get the prefix below.
std::string construction_error(int p, int q, int dim) {
  try {
    const DiracOperator dirac(p, q, dim);
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (const std::exception& e) {
    // The prefix makes an exception of another type differ from the expected text even when its
    // message is the same.
    return std::string("unexpected exception: ") + e.what();
  }
  return "no exception";
}

// The limit on p + q outlives each test body, so TearDown resets it even after a failed assertion.
// Without this, a limit of -1 or 2 would leak into later tests in the same process.
class DiracConstruction : public ::testing::Test {
 protected:
  void TearDown() override { mvl::set_max_clifford_mode(16); }
};

// The dimension is checked before the signature, whatever is wrong with it.
TEST_F(DiracConstruction, NonPositiveDimensionIsReportedFirst) {
  for (int dim : {0, -1, INT_MIN}) {
    // The signatures are valid, empty, negative, negative with a large sum (-5 + 100 = 95), just
    // over the limit of 16, and a pair whose sum does not fit in an int. The dimension message has
    // to win over them all.
    for (auto [p, q] : std::vector<std::pair<int, int>>{
             {1, 0}, {0, 0}, {-1, 0}, {0, -1}, {-5, 100}, {17, 0}, {INT_MAX, INT_MAX}}) {
      EXPECT_EQ(construction_error(p, q, dim), kBadDimension) << "(" << p << ", " << q << ", " << dim << ")";
    }
  }
  // Dimension 0 must still give the dimension message after the limit itself has been set to -1.
  mvl::set_max_clifford_mode(-1);
  EXPECT_EQ(construction_error(1, 0, 0), kBadDimension);
}

TEST_F(DiracConstruction, SignatureErrorsPassThrough) {
  const std::string negative = "Clifford signature (p, q) cannot contain negative values.";
  const std::string prefix = "Clifford algebra mode (p+q) is too large. Max supported is ";
  const std::string suffix = " to prevent excessive memory allocation.";
  EXPECT_EQ(construction_error(-1, 0, 3), negative);
  EXPECT_EQ(construction_error(0, -1, 1), negative);
  // The sum 99 is over the limit as well, so this fixes the order of the two signature checks:
  // negative values are reported before size.
  EXPECT_EQ(construction_error(-1, 100, 1), negative);
  EXPECT_EQ(construction_error(17, 0, 1), prefix + "16" + suffix);
  // INT_MAX + 1 does not fit in an int. A sum that wrapped to a negative number would look smaller
  // than the limit, so this case needs a check that copes with overflow.
  EXPECT_EQ(construction_error(INT_MAX, 1, 1), prefix + "16" + suffix);
  // The message quotes the limit in force, not a fixed 16: with the limit at 2, mode 2 + 1 = 3 is
  // refused and names 2.
  mvl::set_max_clifford_mode(2);
  EXPECT_EQ(construction_error(2, 1, 2), prefix + "2" + suffix);
  // A mode equal to the limit is still accepted; p + q = 2 gives 2^(2-1) = 2 products.
  EXPECT_EQ(DiracOperator(1, 1, 2).get_num_matrices(), 2);
}

// Requests whose tables cannot fit in memory are refused up front instead of
// being attempted. n^4 Clifford traces of 16 bytes: about 1.1e12 bytes for
// (10, 0), 2.8e14 for p + q = 12 and 1.8e19 for p + q = 16; 2 n N^2 random
// matrix entries: 1.5e20 bytes for N = INT_MAX, 1.3e18 for N = 10^8 with n = 4.
TEST(DiracAllocation, OversizedRequestsFailWithAnAllocationError) {
  struct Request {
    int p, q, dim;
  };
  // With n = 2^(p+q-1) products, (10, 0) has n = 512 and so 512^4 = 2^36 traces. The first three
  // requests are too large because of the trace table, the last two because of the N x N matrices.
  for (const Request& r : {Request{10, 0, 1}, Request{6, 6, 1}, Request{8, 8, 2}, Request{1, 0, INT_MAX},
                           Request{2, 1, 100000000}}) {
    SCOPED_TRACE("(" + std::to_string(r.p) + ", " + std::to_string(r.q) + ", " + std::to_string(r.dim) + ")");
    bool refused = false;
    try {
      const DiracOperator dirac(r.p, r.q, r.dim);
    } catch (const std::bad_alloc&) {
      refused = true;
    } catch (const std::length_error&) {
      // std::vector throws length_error when the element count exceeds max_size, before it tries
      // to allocate. It does not derive from bad_alloc, so both types need a handler, and either
      // counts as a refusal.
      refused = true;
    }
    EXPECT_TRUE(refused);
  }
}

// ---------------------------------------------------------------------------
// Sizes, signs and the state of a fresh operator.

struct Counts {
  // d is the side of the gamma matrices, num_h the number of products with sign +1 and num_l the
  // number with sign -1. The last two add up to 2^(p+q-1), for example 3 + 1 = 4 for (3, 0).
  int p, q, d, num_h, num_l;
};

// GoogleTest uses this to name a failing parameter by its signature instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const Counts& c) { return os << "(" << c.p << ", " << c.q << ")"; }

class DiracCounts : public ::testing::TestWithParam<Counts> {};

TEST_P(DiracCounts, SizesSignsAndFreshMatrices) {
  const Counts& c = GetParam();
  const int dim = 3;
  const DiracOperator dirac(c.p, c.q, dim);
  const int n = c.num_h + c.num_l;
  EXPECT_EQ(dirac.get_type(), std::make_pair(c.p, c.q));
  EXPECT_EQ(dirac.get_matrix_dimension(), dim);
  EXPECT_EQ(dirac.get_gamma_dimension(), c.d);
  EXPECT_EQ(dirac.get_num_h(), c.num_h);
  EXPECT_EQ(dirac.get_num_l(), c.num_l);
  EXPECT_EQ(dirac.get_num_matrices(), n);
  EXPECT_EQ(n, 1 << (c.p + c.q - 1));  // one product per odd subset of the gammas

  // H-type products come first and L-type ones after them, so index num_h is where the L-type
  // block starts.
  std::vector<int> signs(c.num_h, 1);
  signs.insert(signs.end(), c.num_l, -1);
  EXPECT_EQ(*dirac.get_signs(), signs);
  EXPECT_EQ(dirac.get_clifford_traces()->size(), static_cast<std::size_t>(n) * n * n * n);

  const arma::cx_mat identity = arma::eye<arma::cx_mat>(dim, dim);
  ASSERT_EQ(dirac.get_matrices()->size(), static_cast<std::size_t>(n));
  ASSERT_EQ(dirac.get_aux_matrices()->size(), static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    EXPECT_TRUE(exactly_equal((*dirac.get_matrices())[k], identity)) << "matrix " << k;
    EXPECT_TRUE(exactly_equal((*dirac.get_aux_matrices())[k], identity)) << "aux matrix " << k;
  }
  const std::vector<arma::cx_mat> h = dirac.get_h_matrices();
  const std::vector<arma::cx_mat> l = dirac.get_l_matrices();
  ASSERT_EQ(h.size(), static_cast<std::size_t>(c.num_h));
  ASSERT_EQ(l.size(), static_cast<std::size_t>(c.num_l));
  for (const arma::cx_mat& m : h) EXPECT_TRUE(exactly_equal(m, identity));
  // The L accessor returns i times the stored matrix, so a stored identity comes back as i I. The
  // cast evaluates the Armadillo expression into a matrix before the comparison.
  for (const arma::cx_mat& m : l) EXPECT_TRUE(exactly_equal(m, arma::cx_mat(kImag * identity)));
}

// Worked row (3, 1): three single gammas are Hermitian and one is not. Of the four triple
// products, the three containing the anti-Hermitian gamma are Hermitian and the remaining one is
// not, which gives 3 + 3 = 6 H-type and 1 + 1 = 2 L-type. The side d is 2^floor((p+q)/2), here 4.
INSTANTIATE_TEST_SUITE_P(Table, DiracCounts,
                         ::testing::Values(Counts{1, 0, 1, 1, 0}, Counts{0, 1, 1, 0, 1}, Counts{2, 0, 2, 2, 0},
                                           Counts{1, 1, 2, 1, 1}, Counts{0, 2, 2, 0, 2}, Counts{3, 0, 2, 3, 1},
                                           Counts{2, 1, 2, 3, 1}, Counts{1, 2, 2, 1, 3}, Counts{0, 3, 2, 1, 3},
                                           Counts{4, 0, 4, 4, 4}, Counts{3, 1, 4, 6, 2}, Counts{2, 2, 4, 4, 4},
                                           Counts{1, 3, 4, 2, 6}, Counts{0, 4, 4, 4, 4}, Counts{5, 0, 4, 6, 10},
                                           Counts{3, 2, 4, 10, 6}, Counts{1, 4, 4, 6, 10}, Counts{0, 5, 4, 10, 6}));

// Kept apart from the table because the count 1 << (p + q - 1) would shift by -1 here. The gamma
// dimension is still 1, while every list is empty.
TEST(DiracEmptySignature, HasNoProducts) {
  DiracOperator dirac(0, 0, 3);
  EXPECT_EQ(dirac.get_type(), std::make_pair(0, 0));
  EXPECT_EQ(dirac.get_gamma_dimension(), 1);
  EXPECT_EQ(dirac.get_num_matrices(), 0);
  EXPECT_EQ(dirac.get_num_h(), 0);
  EXPECT_EQ(dirac.get_num_l(), 0);
  EXPECT_TRUE(dirac.get_matrices()->empty());
  EXPECT_TRUE(dirac.get_aux_matrices()->empty());
  EXPECT_TRUE(dirac.get_signs()->empty());
  EXPECT_TRUE(dirac.get_clifford_traces()->empty());
  EXPECT_TRUE(dirac.get_h_matrices().empty());
  EXPECT_TRUE(dirac.get_l_matrices().empty());
  ScriptedRng rng;
  dirac.randomize(rng);
  // The scripted generator records one deviation per draw, so an empty list shows that randomize
  // drew nothing.
  EXPECT_TRUE(rng.deviations.empty());
}

// ---------------------------------------------------------------------------
// The products Gamma_k and the table of four-fold traces, for 1 <= p + q <= 5.

class DiracProducts : public ::testing::TestWithParam<std::pair<int, int>> {};

// The products the operator puts into D are the odd gamma products, made
// Hermitian, in the documented order and with the documented signs.
TEST_P(DiracProducts, AreTheOrderedHermitianOddProducts) {
  const auto [p, q] = GetParam();
  const GammaProducts expected = mvl::test::expected_gamma_products(p, q);
  const GammaProducts used = mvl::test::gamma_products_of_operator(p, q);
  const DiracOperator dirac(p, q, 1);
  const int n = dirac.get_num_matrices();
  // Both sizes must match before the loop below indexes the two lists by k.
  ASSERT_EQ(static_cast<int>(expected.products.size()), n);
  ASSERT_EQ(static_cast<int>(used.products.size()), n);
  EXPECT_EQ(used.signs, expected.signs);
  EXPECT_EQ(*dirac.get_signs(), expected.signs);
  EXPECT_EQ(dirac.get_num_h(), expected.num_h);

  const int d = dirac.get_gamma_dimension();
  const arma::cx_mat identity = arma::eye<arma::cx_mat>(d, d);
  for (int k = 0; k < n; ++k) {
    const arma::cx_mat& gamma = used.products[k];
    EXPECT_TRUE(exactly_equal(gamma, expected.products[k])) << "product " << k << ":\n"
                                                            << gamma << "expected:\n"
                                                            << expected.products[k];
    EXPECT_TRUE(exactly_self_adjoint(gamma)) << "product " << k;
    EXPECT_TRUE(mvl::test::entries_are_units_or_zero(gamma)) << "product " << k;
    // A Hermitian product that squares to the identity has only the eigenvalues +1 and -1. The
    // trace identities checked further down rest on this.
    EXPECT_TRUE(exactly_equal(gamma * gamma, identity)) << "product " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(UpToFive, DiracProducts,
                         ::testing::ValuesIn(mvl::test::signatures_with_mode_between(1, 5)));

TEST(DiracProductExamples, SingleGammaAndThreeGammaCases) {
  // (1, 0): Gamma_0 = (1), H-type; (0, 1): Gamma_0 = i (-i) = (1), L-type.
  const arma::cx_mat one(1, 1, arma::fill::ones);
  const GammaProducts h = mvl::test::gamma_products_of_operator(1, 0);
  const GammaProducts l = mvl::test::gamma_products_of_operator(0, 1);
  ASSERT_EQ(h.products.size(), 1U);
  ASSERT_EQ(l.products.size(), 1U);
  EXPECT_TRUE(exactly_equal(h.products[0], one));
  EXPECT_TRUE(exactly_equal(l.products[0], one));
  EXPECT_EQ(h.signs, std::vector<int>{1});
  EXPECT_EQ(l.signs, std::vector<int>{-1});

  // (3, 0): the product of all three gammas is anti-Hermitian, so it comes last
  // as the single L-type entry i g_0 g_1 g_2, after the three single gammas.
  const mvl::Clifford clifford(3, 0);
  const std::vector<arma::cx_mat>& g = clifford.get_gamma_matrices();
  const GammaProducts used = mvl::test::gamma_products_of_operator(3, 0);
  ASSERT_EQ(used.products.size(), 4U);
  EXPECT_EQ(used.signs, (std::vector<int>{1, 1, 1, -1}));
  // In signature (3, 0) the single gammas are already Hermitian, so they are used without a factor
  // i.
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(exactly_equal(used.products[k], g[k]));
  // Reversing three anticommuting factors takes three swaps, so the adjoint of g_0 g_1 g_2 is its
  // negative; the factor i makes the product Hermitian.
  EXPECT_TRUE(exactly_equal(used.products[3], arma::cx_mat(kImag * g[0] * g[1] * g[2])));
}

// Tr(X Y) = sum_r sum_c X(r, c) Y(c, r).
arma::cx_double trace_of_product(const arma::cx_mat& x, const arma::cx_mat& y) {
  // Only the diagonal of the product is summed, which takes d^2 multiplications instead of d^3.
  // The caller does this n^4 times, 65536 times for n = 16.
  arma::cx_double sum(0.0, 0.0);
  for (arma::uword r = 0; r < x.n_rows; ++r) {
    for (arma::uword c = 0; c < x.n_cols; ++c) sum += x(r, c) * y(c, r);
  }
  return sum;
}

class DiracCliffordTraces : public ::testing::TestWithParam<std::pair<int, int>> {};

// The table is filled by a structural shortcut; here every entry is recomputed
// from dense products of the products themselves. All values are sums of
// 0, +-1, +-i, so the comparison is exact.
TEST_P(DiracCliffordTraces, TableEqualsBruteForceTraces) {
  const auto [p, q] = GetParam();
  const DiracOperator dirac(p, q, 1);
  const GammaProducts expected = mvl::test::expected_gamma_products(p, q);
  const std::vector<arma::cx_mat>& g = expected.products;
  const std::size_t n = g.size();
  const double d = dirac.get_gamma_dimension();
  const std::vector<arma::cx_double>& table = *dirac.get_clifford_traces();
  ASSERT_EQ(table.size(), n * n * n * n);

  // Each pair is multiplied once and stored at i n + j, so a four-fold trace needs only one trace
  // of two stored matrices.
  std::vector<arma::cx_mat> pair_products(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) pair_products[i * n + j] = g[i] * g[j];
  }
  int mismatches = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t l = 0; l < n; ++l) {
          const arma::cx_double brute = trace_of_product(pair_products[i * n + j], pair_products[k * n + l]);
          // The table is flattened with the last index running fastest: for n = 4, entry (1, 2, 3,
          // 0) is at ((1*4 + 2)*4 + 3)*4 + 0 = 108.
          const arma::cx_double stored = table[((i * n + j) * n + k) * n + l];
          // The counter goes up only when the values differ, and just the first five differences
          // are printed. The total is checked after the loops, so later ones still count.
          if (!(stored == brute) && ++mismatches <= 5) {
            ADD_FAILURE() << "Tr(G" << i << " G" << j << " G" << k << " G" << l << ") = " << brute << ", table has "
                          << stored;
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);

  // Every entry is 0, +-d or +-i d.
  for (const arma::cx_double& c : table) {
    const bool allowed = c == arma::cx_double(0, 0) || c == arma::cx_double(d, 0) || c == arma::cx_double(-d, 0) ||
                         c == arma::cx_double(0, d) || c == arma::cx_double(0, -d);
    ASSERT_TRUE(allowed) << c;
  }
  // Tr(G_a G_a G_b G_b) = d, and Tr(G_a G_b G_a G_b) = +d or -d as G_a and G_b
  // commute or anticommute.
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      EXPECT_EQ(table[((a * n + a) * n + b) * n + b], arma::cx_double(d, 0));
      // The diagonal case is already covered by the line above, where all four factors are the
      // same.
      if (a == b) continue;
      const arma::cx_mat ab = pair_products[a * n + b], ba = pair_products[b * n + a];
      const bool commute = exactly_equal(ab, ba);
      const bool anticommute = exactly_equal(ab, arma::cx_mat(-ba));
      ASSERT_TRUE(commute || anticommute);
      EXPECT_EQ(table[((a * n + b) * n + a) * n + b], arma::cx_double(commute ? d : -d, 0));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(UpToFive, DiracCliffordTraces,
                         ::testing::ValuesIn(mvl::test::signatures_with_mode_between(1, 5)));

// ---------------------------------------------------------------------------
// randomize.

// Matrices first, then the auxiliary ones; each matrix row by row, the
// diagonal entry from one draw and each entry right of it from two, real part
// first, divided by sqrt(2).
TEST(DiracRandomize, DrawOrderAndPlacement) {
  // Size 1 has diagonal entries only, while size 3 also exercises the pairs right of the diagonal.
  for (int dim : {1, 3}) {
    SCOPED_TRACE("dim " + std::to_string(dim));
    DiracOperator dirac(1, 2, dim);
    ScriptedRng rng;
    dirac.randomize(rng);
    const int n = dirac.get_num_matrices();
    // A matrix takes dim draws for its diagonal and two for each of the dim (dim - 1) / 2 entries
    // above it, dim^2 in all. For dim = 3 and n = 4 that is 2 * 4 * 9 = 72.
    ASSERT_EQ(rng.deviations.size(), static_cast<std::size_t>(2 * n * dim * dim));
    for (double sd : rng.deviations) EXPECT_EQ(sd, 1.0);

    // This counter runs on across rows, matrices and both sets, so one draw out of order shifts
    // everything after it and the comparison fails.
    std::size_t next = 0;
    const double sqrt2 = std::sqrt(2.0);
    const std::vector<const std::vector<arma::cx_mat>*> sets = {dirac.get_matrices(), dirac.get_aux_matrices()};
    for (const std::vector<arma::cx_mat>* set : sets) {
      for (const arma::cx_mat& m : *set) {
        arma::cx_mat expected(dim, dim);
        for (int r = 0; r < dim; ++r) {
          expected(r, r) = arma::cx_double(ScriptedRng::value(next++), 0.0);
          for (int c = r + 1; c < dim; ++c) {
            const double a = ScriptedRng::value(next++);
            const double b = ScriptedRng::value(next++);
            // Dividing both parts by sqrt(2) halves their variance, so the mean squared size of
            // the entry matches that of a diagonal one.
            expected(r, c) = arma::cx_double(a / sqrt2, b / sqrt2);
            // The entry below the diagonal is the conjugate of the one above and uses no draws,
            // which makes the matrix exactly Hermitian.
            expected(c, r) = arma::cx_double(a / sqrt2, -b / sqrt2);
          }
        }
        EXPECT_TRUE(exactly_equal(m, expected)) << m << "expected:\n" << expected;
      }
    }
  }
}

TEST(DiracRandomize, EqualSeedsGiveEqualHermitianMatrices) {
  DiracOperator first(2, 2, 4), second(2, 2, 4);
  // Each operator needs its own generator; with a shared one, the second would continue where the
  // first stopped.
  mvl::GslRng rng_a(17), rng_b(17);
  first.randomize(rng_a);
  second.randomize(rng_b);
  using Sets = std::pair<const std::vector<arma::cx_mat>*, const std::vector<arma::cx_mat>*>;
  for (const Sets& sets : {Sets(first.get_matrices(), second.get_matrices()),
                           Sets(first.get_aux_matrices(), second.get_aux_matrices())}) {
    const auto& [a, b] = sets;
    for (std::size_t k = 0; k < a->size(); ++k) {
      EXPECT_TRUE(exactly_equal((*a)[k], (*b)[k])) << "matrix " << k;
      EXPECT_TRUE(exactly_self_adjoint((*a)[k])) << "matrix " << k;
    }
  }
  // The two sets are drawn independently, not copied from each other.
  EXPECT_FALSE(exactly_equal((*first.get_matrices())[0], (*first.get_aux_matrices())[0]));
}

// A second randomize overwrites every entry: the result does not depend on
// what the operator held before.
TEST(DiracRandomize, OverwritesEveryEntry) {
  DiracOperator used(1, 3, 3), fresh(1, 3, 3);
  mvl::GslRng first(5);
  used.randomize(first);
  // Writes straight into the operator's own matrices. Any remnant of 1e300 would swamp the new
  // values, and the imaginary part left on the diagonal would expose a refill that sets only the
  // real part there. The auxiliary matrices keep the values drawn with seed 5.
  for (arma::cx_mat& m : *used.get_matrices()) m.fill(arma::cx_double(1e300, -1e300));
  mvl::GslRng again(6), same(6);
  used.randomize(again);
  fresh.randomize(same);
  for (int k = 0; k < used.get_num_matrices(); ++k) {
    EXPECT_TRUE(exactly_equal((*used.get_matrices())[k], (*fresh.get_matrices())[k])) << "matrix " << k;
    EXPECT_TRUE(exactly_equal((*used.get_aux_matrices())[k], (*fresh.get_aux_matrices())[k])) << "aux " << k;
  }
}

TEST(DiracAccessors, HAndLMatricesAreCopiesOfTheTypedMatrices) {
  DiracOperator dirac(3, 1, 2);
  mvl::GslRng rng(11);
  dirac.randomize(rng);
  const int num_h = dirac.get_num_h();
  // A reference to the operator's storage, unlike h and l below, so it would show any change made
  // through them.
  const std::vector<arma::cx_mat>& mats = *dirac.get_matrices();
  std::vector<arma::cx_mat> h = dirac.get_h_matrices();
  std::vector<arma::cx_mat> l = dirac.get_l_matrices();
  ASSERT_EQ(h.size(), static_cast<std::size_t>(num_h));
  ASSERT_EQ(l.size(), static_cast<std::size_t>(dirac.get_num_l()));
  for (std::size_t k = 0; k < h.size(); ++k) EXPECT_TRUE(exactly_equal(h[k], mats[k])) << "H " << k;
  for (std::size_t k = 0; k < l.size(); ++k) {
    // L-type matrix k is stored at num_h + k: for (3, 1), num_h is 6 and the first L-type matrix
    // is number 6.
    EXPECT_TRUE(exactly_equal(l[k], arma::cx_mat(kImag * mats[num_h + k]))) << "L " << k;
  }
  // Editing the copies leaves the operator alone.
  const arma::cx_mat before = mats[0];
  h[0].zeros();
  l[0].zeros();
  EXPECT_TRUE(exactly_equal(mats[0], before));
  // The accessor is called again because l[0] is now zero; a fresh copy must still be i times the
  // stored matrix.
  EXPECT_TRUE(exactly_equal(dirac.get_l_matrices()[0], arma::cx_mat(kImag * mats[num_h])));
}

}  // namespace
