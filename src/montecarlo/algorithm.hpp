#pragma once

namespace mvl {

class IDiracOperator;

// A sampling algorithm that moves a Dirac operator through its configuration
// space in place.
//
// Implementations guarantee that every M_k stays Hermitian, that all variates
// come from the algorithm's own generator in a fixed order (equal seeds and
// equal call sequences give identical operators and results), and that no
// reference to the operator is kept after update_dirac returns. flavours() is
// the number k of fermion flavours of the weight exp(-S) |det' D|^k that the
// algorithm samples (its own weight in place of exp(-S) for a multicanonical
// sampler), fixed at construction: 0, the default, for a weight without the
// determinant. Moves that know only the bosonic weight (eigenvalue and
// collective moves) must not be mixed into a chain with flavours() > 0.
class IAlgorithm {
 public:
  virtual ~IAlgorithm() = default;
  // Runs the algorithm on `dirac` and returns the fraction of accepted proposals.
  virtual double update_dirac(IDiracOperator& dirac) = 0;
  // k of the factor |det' D|^k of the weight sampled; 0 without fermions.
  virtual int flavours() const { return 0; }
};

}  // namespace mvl
