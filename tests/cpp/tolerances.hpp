#pragma once

// Tolerances shared by the numerical tests. Each states what it bounds.
namespace mvl::test {

// Relative difference between a closed formula and the same trace taken from
// the explicit Dirac matrix, or between an incremental change and the
// recomputed difference; both are sums of O(n^4 N^4) rounded terms.
constexpr double kRelativeTraceTolerance = 1e-11;

}  // namespace mvl::test
