#include <gtest/gtest.h>

#include <armadillo>
#include <climits>
#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

#include "clifford/clifford.hpp"
#include "dirac_test_support.hpp"

namespace {

using mvl::Clifford;
using mvl::test::exactly_equal;
using mvl::test::kImag;

const std::string kNegativeMessage = "Clifford signature (p, q) cannot contain negative values.";

std::string too_large_message(const std::string& limit) {
  return "Clifford algebra mode (p+q) is too large. Max supported is " + limit +
         " to prevent excessive memory allocation.";
}

// The message of the std::invalid_argument thrown by Clifford(p, q), or a
// description of what happened instead.
std::string construction_error(int p, int q) {
  try {
    const Clifford clifford(p, q);
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("unexpected exception: ") + e.what();
  }
  return "no exception";
}

// The process-wide limit on p + q is 16 at load; every test that touches it
// puts it back.
class CliffordLimit : public ::testing::Test {
 protected:
  void TearDown() override { mvl::set_max_clifford_mode(16); }
};

// ---------------------------------------------------------------------------
// Explicit gammas and chiralities of the small signatures.

arma::cx_mat mat2(arma::cx_double a, arma::cx_double b, arma::cx_double c, arma::cx_double d) {
  arma::cx_mat m(2, 2);
  m(0, 0) = a;
  m(0, 1) = b;
  m(1, 0) = c;
  m(1, 1) = d;
  return m;
}

const arma::cx_double kOne(1.0, 0.0);
const arma::cx_double kZero(0.0, 0.0);
const arma::cx_mat kSigma1 = mat2(kZero, kOne, kOne, kZero);
const arma::cx_mat kSigma2 = mat2(kZero, -kImag, kImag, kZero);
const arma::cx_mat kSigma3 = mat2(kOne, kZero, kZero, -kOne);
const arma::cx_mat kId2 = arma::eye<arma::cx_mat>(2, 2);

arma::cx_mat scalar(arma::cx_double v) { return arma::cx_mat(1, 1, arma::fill::value(v)); }

struct SmallSignature {
  int p;
  int q;
  std::vector<arma::cx_mat> gammas;
  arma::cx_mat chirality;
};

std::ostream& operator<<(std::ostream& os, const SmallSignature& s) {
  return os << "(" << s.p << ", " << s.q << ")";
}

std::vector<SmallSignature> small_signatures() {
  using arma::kron;
  return {
      {1, 0, {scalar(kOne)}, scalar(kOne)},
      {0, 1, {scalar(-kImag)}, scalar(kOne)},
      {2, 0, {kSigma3, kSigma1}, arma::cx_mat(-kSigma2)},
      {0, 2, {kImag * kSigma3, kImag * kSigma2}, kSigma1},
      {1, 1, {kSigma3, kImag * kSigma2}, kSigma1},
      {1, 2, {kSigma1, kImag * kSigma3, kImag * kSigma2}, arma::cx_mat(-kId2)},
      {3, 0, {kSigma3, kSigma1, arma::cx_mat(-kSigma2)}, arma::cx_mat(-kId2)},
      {2, 1, {kSigma3, kSigma1, kImag * kSigma2}, arma::cx_mat(-kId2)},
      {0, 3, {kImag * kSigma3, kImag * kSigma2, mat2(kZero, -kImag, -kImag, kZero)}, arma::cx_mat(-kId2)},
      {2,
       2,
       {kron(kSigma3, kId2), kron(kSigma1, kId2), kron(arma::cx_mat(-kSigma2), arma::cx_mat(kImag * kSigma3)),
        kron(arma::cx_mat(-kSigma2), arma::cx_mat(kImag * kSigma2))},
       kron(arma::cx_mat(-kSigma2), kSigma1)},
      {1,
       3,
       {kron(kSigma1, kSigma3), kron(arma::cx_mat(kImag * kSigma3), kId2), kron(arma::cx_mat(kImag * kSigma2), kId2),
        kron(kSigma1, arma::cx_mat(kImag * kSigma2))},
       kron(kSigma1, kSigma1)},
  };
}

class CliffordSmallSignature : public ::testing::TestWithParam<SmallSignature> {};

TEST_P(CliffordSmallSignature, GammasAndChiralityAreTheListedMatrices) {
  const SmallSignature& expected = GetParam();
  const Clifford clifford(expected.p, expected.q);
  EXPECT_EQ(clifford.get_p(), expected.p);
  EXPECT_EQ(clifford.get_q(), expected.q);
  EXPECT_EQ(clifford.get_gamma_dimension(), static_cast<int>(expected.chirality.n_rows));
  const std::vector<arma::cx_mat>& gammas = clifford.get_gamma_matrices();
  ASSERT_EQ(gammas.size(), expected.gammas.size());
  for (std::size_t k = 0; k < gammas.size(); ++k) {
    EXPECT_TRUE(exactly_equal(gammas[k], expected.gammas[k])) << "gamma " << k << ":\n"
                                                              << gammas[k] << "expected:\n"
                                                              << expected.gammas[k];
  }
  EXPECT_TRUE(exactly_equal(clifford.get_chirality(), expected.chirality)) << clifford.get_chirality();
}

INSTANTIATE_TEST_SUITE_P(Table, CliffordSmallSignature, ::testing::ValuesIn(small_signatures()));

TEST(Clifford, EmptySignatureHasNoGammasAndUnitChirality) {
  const Clifford clifford(0, 0);
  EXPECT_EQ(clifford.get_p(), 0);
  EXPECT_EQ(clifford.get_q(), 0);
  EXPECT_EQ(clifford.get_gamma_dimension(), 1);
  EXPECT_TRUE(clifford.get_gamma_matrices().empty());
  EXPECT_TRUE(exactly_equal(clifford.get_chirality(), scalar(kOne)));
}

// ---------------------------------------------------------------------------
// Invariants for every signature up to p + q = 16.
//
// The gammas have one non-zero entry per row, so once that is verified they are
// handled as monomial matrices (a column and a value per row). Products then
// cost O(d) instead of O(d^3), which keeps d = 256 cheap; for small d the
// monomial products are checked against dense ones.

struct Monomial {
  std::vector<arma::uword> column;
  std::vector<arma::cx_double> value;
};

bool is_unit(arma::cx_double v) {
  return v == arma::cx_double(1, 0) || v == arma::cx_double(-1, 0) || v == arma::cx_double(0, 1) ||
         v == arma::cx_double(0, -1);
}

// Checks invariant 4 (one non-zero per row and per column, each 1, -1, i or -i,
// every other entry exactly 0) and converts; returns false if it fails.
bool to_monomial(const arma::cx_mat& m, Monomial& out) {
  if (m.n_rows != m.n_cols) return false;
  const arma::uword d = m.n_rows;
  out.column.assign(d, d);
  out.value.assign(d, kZero);
  std::vector<int> per_column(d, 0);
  const arma::cx_double* entry = m.memptr();  // column-major
  for (arma::uword c = 0; c < d; ++c) {
    for (arma::uword r = 0; r < d; ++r, ++entry) {
      const arma::cx_double v = *entry;
      if (v.real() == 0.0 && v.imag() == 0.0) continue;
      if (!is_unit(v) || out.column[r] != d) return false;
      out.column[r] = c;
      out.value[r] = v;
      ++per_column[c];
    }
  }
  for (arma::uword k = 0; k < d; ++k) {
    if (out.column[k] == d || per_column[k] != 1) return false;
  }
  return true;
}

// (a b)(r, c) = a(r, a.column[r]) b(a.column[r], c).
Monomial multiply(const Monomial& a, const Monomial& b) {
  Monomial result;
  const std::size_t d = a.column.size();
  result.column.resize(d);
  result.value.resize(d);
  for (std::size_t r = 0; r < d; ++r) {
    const arma::uword mid = a.column[r];
    result.column[r] = b.column[mid];
    result.value[r] = a.value[r] * b.value[mid];
  }
  return result;
}

arma::cx_mat to_dense(const Monomial& m) {
  const arma::uword d = m.column.size();
  arma::cx_mat result(d, d, arma::fill::zeros);
  for (arma::uword r = 0; r < d; ++r) result(r, m.column[r]) = m.value[r];
  return result;
}

// True when m == factor * I exactly.
bool is_multiple_of_identity(const Monomial& m, arma::cx_double factor) {
  for (std::size_t r = 0; r < m.column.size(); ++r) {
    if (m.column[r] != r || !(m.value[r] == factor)) return false;
  }
  return true;
}

// True when a + b == 0 exactly.
bool sum_is_zero(const Monomial& a, const Monomial& b) {
  for (std::size_t r = 0; r < a.column.size(); ++r) {
    if (a.column[r] != b.column[r] || !(a.value[r] == -b.value[r])) return false;
  }
  return true;
}

// M(r, c) == sign * conj(M(c, r)) exactly for every r, c, for sign = +1
// (Hermitian) or -1 (anti-Hermitian). For a monomial matrix the zero entries
// mirror each other exactly when the column map is an involution.
bool is_self_adjoint_up_to(const Monomial& m, double sign) {
  for (std::size_t r = 0; r < m.column.size(); ++r) {
    const arma::uword c = m.column[r];
    if (m.column[c] != r || !(m.value[r] == sign * std::conj(m.value[c]))) return false;
  }
  return true;
}

// i^k for k >= 0.
arma::cx_double power_of_i(int k) {
  static const arma::cx_double powers[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  return powers[k % 4];
}

void check_invariants(int p, int q) {
  SCOPED_TRACE("signature (" + std::to_string(p) + ", " + std::to_string(q) + ")");
  const int m = p + q;
  const Clifford clifford(p, q);
  EXPECT_EQ(clifford.get_p(), p);
  EXPECT_EQ(clifford.get_q(), q);

  // 1: m gammas of side 2^floor(m/2).
  const int d = 1 << (m / 2);
  ASSERT_EQ(clifford.get_gamma_dimension(), d);
  const std::vector<arma::cx_mat>& gammas = clifford.get_gamma_matrices();
  ASSERT_EQ(static_cast<int>(gammas.size()), m);

  // 4: monomial structure, entries 0, +-1, +-i.
  std::vector<Monomial> mono(m);
  for (int k = 0; k < m; ++k) {
    ASSERT_EQ(gammas[k].n_rows, static_cast<arma::uword>(d));
    ASSERT_TRUE(to_monomial(gammas[k], mono[k])) << "gamma " << k << " is not a signed permutation of units";
  }
  Monomial chirality;
  ASSERT_TRUE(to_monomial(clifford.get_chirality(), chirality)) << "chirality is not a signed permutation of units";

  // 2: the first p Hermitian squaring to +I, the rest anti-Hermitian squaring to -I.
  for (int k = 0; k < m; ++k) {
    const bool hermitian = k < p;
    EXPECT_TRUE(is_self_adjoint_up_to(mono[k], hermitian ? 1.0 : -1.0)) << "gamma " << k;
    if (d <= 16) {
      const arma::cx_mat made_hermitian = hermitian ? gammas[k] : arma::cx_mat(kImag * gammas[k]);
      EXPECT_TRUE(mvl::test::exactly_self_adjoint(made_hermitian)) << "dense check of gamma " << k;
    }
    EXPECT_TRUE(is_multiple_of_identity(multiply(mono[k], mono[k]), hermitian ? 1.0 : -1.0)) << "gamma " << k;
  }

  // 3: distinct gammas anticommute.
  for (int a = 0; a < m; ++a) {
    for (int b = a + 1; b < m; ++b) {
      const Monomial ab = multiply(mono[a], mono[b]);
      const Monomial ba = multiply(mono[b], mono[a]);
      EXPECT_TRUE(sum_is_zero(ab, ba)) << "gammas " << a << " and " << b << " do not anticommute";
      if (d <= 16) {
        EXPECT_TRUE(exactly_equal(to_dense(ab), gammas[a] * gammas[b])) << "monomial product " << a << ", " << b;
      }
    }
  }

  // 5: chirality = i^(s(s+1)/2) g_0 ... g_(m-1), s = (q - p) mod 8.
  Monomial product = mono[0];
  for (int k = 1; k < m; ++k) product = multiply(product, mono[k]);
  const int s = ((q - p) % 8 + 8) % 8;
  const arma::cx_double phase = power_of_i(s * (s + 1) / 2);
  for (arma::cx_double& v : product.value) v *= phase;
  EXPECT_TRUE(exactly_equal(to_dense(product), clifford.get_chirality())) << "chirality is not the phased product";
  if (m % 2 == 0) {
    EXPECT_TRUE(is_self_adjoint_up_to(chirality, 1.0));
    EXPECT_TRUE(is_multiple_of_identity(multiply(chirality, chirality), 1.0));
    for (int k = 0; k < m; ++k) {
      EXPECT_TRUE(sum_is_zero(multiply(chirality, mono[k]), multiply(mono[k], chirality)))
          << "chirality commutes with gamma " << k;
    }
  } else {
    EXPECT_TRUE(is_multiple_of_identity(chirality, m % 4 == 1 ? 1.0 : -1.0));
  }
}

class CliffordInvariants : public ::testing::TestWithParam<int> {
 protected:
  void TearDown() override { mvl::set_max_clifford_mode(16); }
};

// Every (p, q) with p + q = m, under the default limit of 16.
TEST_P(CliffordInvariants, HoldForEverySignatureOfThisMode) {
  const int m = GetParam();
  ASSERT_EQ(mvl::get_max_clifford_mode(), 16);
  for (int p = 0; p <= m; ++p) check_invariants(p, m - p);
}

INSTANTIATE_TEST_SUITE_P(Modes, CliffordInvariants, ::testing::Range(1, 17));

// ---------------------------------------------------------------------------
// Copies.

void expect_same_algebra(const Clifford& a, const Clifford& b) {
  EXPECT_EQ(a.get_p(), b.get_p());
  EXPECT_EQ(a.get_q(), b.get_q());
  EXPECT_EQ(a.get_gamma_dimension(), b.get_gamma_dimension());
  ASSERT_EQ(a.get_gamma_matrices().size(), b.get_gamma_matrices().size());
  for (std::size_t k = 0; k < a.get_gamma_matrices().size(); ++k) {
    EXPECT_TRUE(exactly_equal(a.get_gamma_matrices()[k], b.get_gamma_matrices()[k])) << "gamma " << k;
  }
  EXPECT_TRUE(exactly_equal(a.get_chirality(), b.get_chirality()));
}

TEST_F(CliffordLimit, CopiesEqualTheirSourceAndIgnoreLaterLimitChanges) {
  const Clifford source(3, 2);
  const Clifford reference(3, 2);
  const Clifford copy(source);
  Clifford assigned(1, 0);
  assigned = source;
  expect_same_algebra(copy, source);
  expect_same_algebra(assigned, source);

  mvl::set_max_clifford_mode(0);
  expect_same_algebra(source, reference);
  expect_same_algebra(copy, reference);
  expect_same_algebra(assigned, reference);
  // Copying is no construction: the new limit does not apply to it.
  const Clifford late_copy(source);
  expect_same_algebra(late_copy, reference);
}

// ---------------------------------------------------------------------------
// Validation and the limit on p + q.

TEST(CliffordLimitDefault, IsSixteen) { EXPECT_EQ(mvl::get_max_clifford_mode(), 16); }

TEST_F(CliffordLimit, DefaultRejectsModesAboveSixteen) {
  // Every p + q = 16 is accepted: the invariant sweep builds them all.
  EXPECT_EQ(construction_error(16, 1), too_large_message("16"));
  EXPECT_EQ(construction_error(0, 17), too_large_message("16"));
  EXPECT_EQ(construction_error(9, 9), too_large_message("16"));
}

TEST_F(CliffordLimit, LimitTwoAcceptsPairsOnly) {
  mvl::set_max_clifford_mode(2);
  EXPECT_EQ(mvl::get_max_clifford_mode(), 2);
  EXPECT_NO_THROW(Clifford(1, 1));
  EXPECT_NO_THROW(Clifford(0, 2));
  EXPECT_EQ(Clifford(2, 0).get_gamma_matrices().size(), 2U);
  EXPECT_EQ(construction_error(2, 1), too_large_message("2"));
  EXPECT_EQ(construction_error(0, 3), too_large_message("2"));
}

TEST_F(CliffordLimit, LimitZeroAcceptsOnlyTheEmptySignature) {
  mvl::set_max_clifford_mode(0);
  EXPECT_EQ(mvl::get_max_clifford_mode(), 0);
  EXPECT_NO_THROW(Clifford(0, 0));
  EXPECT_EQ(construction_error(1, 0), too_large_message("0"));
  EXPECT_EQ(construction_error(0, 1), too_large_message("0"));
  EXPECT_EQ(construction_error(1, 1), too_large_message("0"));
}

TEST_F(CliffordLimit, NegativeLimitRejectsEverything) {
  mvl::set_max_clifford_mode(-1);
  EXPECT_EQ(mvl::get_max_clifford_mode(), -1);
  EXPECT_EQ(construction_error(0, 0), too_large_message("-1"));
  EXPECT_EQ(construction_error(1, 0), too_large_message("-1"));
  EXPECT_EQ(construction_error(0, 1), too_large_message("-1"));
  mvl::set_max_clifford_mode(INT_MIN);
  EXPECT_EQ(construction_error(0, 0), too_large_message(std::to_string(INT_MIN)));
}

TEST_F(CliffordLimit, NegativeCountsAreReportedBeforeTheSize) {
  EXPECT_EQ(construction_error(-1, 0), kNegativeMessage);
  EXPECT_EQ(construction_error(0, -1), kNegativeMessage);
  EXPECT_EQ(construction_error(-1, 100), kNegativeMessage);
  EXPECT_EQ(construction_error(INT_MIN, INT_MIN), kNegativeMessage);
  EXPECT_EQ(construction_error(INT_MAX, -1), kNegativeMessage);
  // Even a limit that refuses everything does not change which error wins.
  mvl::set_max_clifford_mode(-1);
  EXPECT_EQ(construction_error(-1, 0), kNegativeMessage);
}

// p + q must be compared without wrapping around: INT_MAX + 1 or 2 INT_MAX
// would otherwise turn into a negative sum that passes any limit.
TEST_F(CliffordLimit, SumsBeyondIntMaxAreTooLarge) {
  EXPECT_EQ(construction_error(INT_MAX, INT_MAX), too_large_message("16"));
  EXPECT_EQ(construction_error(INT_MAX, 1), too_large_message("16"));
  EXPECT_EQ(construction_error(1, INT_MAX), too_large_message("16"));
  EXPECT_EQ(construction_error(INT_MAX - 1, INT_MAX - 1), too_large_message("16"));

  mvl::set_max_clifford_mode(INT_MAX);
  const std::string at_int_max = too_large_message(std::to_string(INT_MAX));
  EXPECT_EQ(construction_error(INT_MAX, 1), at_int_max);
  EXPECT_EQ(construction_error(1, INT_MAX), at_int_max);
  EXPECT_EQ(construction_error(INT_MAX, INT_MAX), at_int_max);
  EXPECT_EQ(construction_error(INT_MAX / 2 + 1, INT_MAX / 2 + 1), at_int_max);
}

}  // namespace
