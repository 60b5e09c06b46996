#pragma once

namespace mvl {

class IDiracOperator;

// A sampling algorithm that moves a Dirac operator through its configuration
// space in place.
//
// Implementations guarantee that every M_k stays Hermitian, that all variates
// come from the algorithm's own generator in a fixed order (equal seeds and
// equal call sequences give identical operators and results), and that no
// reference to the operator is kept after update_dirac returns.
class IAlgorithm {
 public:
  virtual ~IAlgorithm() = default;
  // Runs the algorithm on `dirac` and returns the fraction of accepted proposals.
  virtual double update_dirac(IDiracOperator& dirac) = 0;
};

}  // namespace mvl
