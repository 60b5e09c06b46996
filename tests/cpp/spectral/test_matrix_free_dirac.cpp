#include <gtest/gtest.h>

#include <armadillo>
#include <memory>
#include <stdexcept>

#include "dirac/dirac_operator.hpp"
#include "operator_cases.hpp"
#include "random/gsl_rng.hpp"
#include "spectral/matrix_free_dirac.hpp"
#include "tolerances.hpp"

namespace {

using mvl::DiracOperator;
using mvl::MatrixFreeDirac;
using mvl::test::OperatorCase;

// Largest entry of value - reference over the largest entry of reference;
// the largest entry of value when the reference is zero (D = 0 for N = 1 and
// types with L-type products only).
double relative_difference(const arma::cx_mat& value, const arma::cx_mat& reference) {
  const double scale = arma::abs(reference).max();
  return scale == 0.0 ? arma::abs(value).max() : arma::abs(value - reference).max() / scale;
}

class MatrixFreeProduct : public ::testing::TestWithParam<OperatorCase> {
 protected:
  void SetUp() override {
    const OperatorCase c = GetParam();
    dirac = std::make_unique<DiracOperator>(c.p, c.q, c.dim);
    mvl::GslRng rng(static_cast<unsigned>(100 * c.p + 10 * c.q + c.dim));
    dirac->randomize(rng);
    arma::arma_rng::set_seed(7);
    vectors = arma::randn<arma::cx_mat>(MatrixFreeDirac(*dirac).dimension(), 5);
  }

  std::unique_ptr<DiracOperator> dirac;
  arma::cx_mat vectors;
};

TEST_P(MatrixFreeProduct, EqualsTheDenseMatrixOnABlock) {
  const arma::cx_mat dense = dirac->build_dirac_matrix();
  const MatrixFreeDirac matrix_free(*dirac);
  EXPECT_LE(relative_difference(matrix_free.apply(vectors), dense * vectors), mvl::test::kRelativeMatrixFreeTolerance);
  EXPECT_LE(relative_difference(matrix_free.apply_squared(vectors), dense * (dense * vectors)),
            mvl::test::kRelativeMatrixFreeTolerance);
}

// <u, D v> = <D u, v> for every pair of columns, relative to |u| |D| |v|.
TEST_P(MatrixFreeProduct, IsHermitian) {
  const MatrixFreeDirac matrix_free(*dirac);
  const arma::cx_mat images = matrix_free.apply(vectors);
  const arma::cx_mat left = vectors.t() * images, right = images.t() * vectors;
  EXPECT_LE(relative_difference(left, right), mvl::test::kRelativeMatrixFreeTolerance);
}

// The matrices are read at each call: an edit of the operator changes the product.
TEST_P(MatrixFreeProduct, FollowsEditsOfTheOperator) {
  const MatrixFreeDirac matrix_free(*dirac);
  for (arma::cx_mat& m : *dirac->get_matrices()) m *= 2.0;
  EXPECT_LE(relative_difference(matrix_free.apply(vectors), dirac->build_dirac_matrix() * vectors),
            mvl::test::kRelativeMatrixFreeTolerance);
}

INSTANTIATE_TEST_SUITE_P(SmallTypes, MatrixFreeProduct,
                         ::testing::ValuesIn(mvl::test::small_operator_cases({1, 3, 4}, 5)),
                         mvl::test::operator_case_name);

TEST(MatrixFreeDirac, RefusesABlockOfTheWrongSide) {
  DiracOperator dirac(1, 3, 3);
  EXPECT_THROW(MatrixFreeDirac(dirac).apply(arma::cx_mat(35, 2)), std::invalid_argument);
}

// Many columns go in several passes of the stacked products; the columns on
// either side of a pass boundary must equal the same vectors applied alone.
TEST(MatrixFreeDirac, SplitsManyColumnsWithoutChangingTheProduct) {
  DiracOperator dirac(2, 0, 12);
  mvl::GslRng rng(3);
  dirac.randomize(rng);
  arma::arma_rng::set_seed(11);
  const MatrixFreeDirac matrix_free(dirac);
  const arma::cx_mat vectors = arma::randn<arma::cx_mat>(matrix_free.dimension(), 9000);
  const arma::cx_mat images = matrix_free.apply(vectors);
  for (arma::uword column : {arma::uword{0}, arma::uword{4095}, arma::uword{4096}, arma::uword{7280},
                             arma::uword{7281}, arma::uword{8999}}) {
    EXPECT_LE(relative_difference(images.col(column), matrix_free.apply(vectors.col(column))),
              mvl::test::kRelativeMatrixFreeTolerance)
        << "column " << column;
  }
}

}  // namespace
