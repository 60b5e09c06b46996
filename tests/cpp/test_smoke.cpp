#include <gtest/gtest.h>

#include "dirac/dirac_operator.hpp"

TEST(DiracOperatorSmoke, FreshTypeOneZeroIsTwiceIdentity) {
  const mvl::DiracOperator dirac(1, 0, 3);
  EXPECT_DOUBLE_EQ(dirac.trace_d2(), 4.0 * 9.0);
  EXPECT_DOUBLE_EQ(dirac.trace_d4(), 16.0 * 9.0);
}
