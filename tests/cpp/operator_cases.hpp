#pragma once

// Tables of operator types and sizes for value-parameterised tests.

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace mvl::test {

struct OperatorCase {
  int p;
  int q;
  int dim;
};

inline void PrintTo(const OperatorCase& c, std::ostream* os) { *os << "(" << c.p << ", " << c.q << ") N=" << c.dim; }

inline std::string operator_case_name(const testing::TestParamInfo<OperatorCase>& info) {
  return "p" + std::to_string(info.param.p) + "q" + std::to_string(info.param.q) + "N" + std::to_string(info.param.dim);
}

// Every signature with 1 <= p + q <= max_mode, each with every size in dims.
inline std::vector<OperatorCase> small_operator_cases(std::initializer_list<int> dims, int max_mode = 5) {
  std::vector<OperatorCase> cases;
  for (int mode = 1; mode <= max_mode; ++mode) {
    for (int p = 0; p <= mode; ++p) {
      for (int dim : dims) cases.push_back({p, mode - p, dim});
    }
  }
  return cases;
}

}  // namespace mvl::test
