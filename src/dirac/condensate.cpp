/*
 * Averages the diagonal of each H-type matrix, read in place without building D.
 */
#include "dirac/condensate.hpp"

namespace mvl {

arma::vec condensate(const IDiracOperator& dirac) {
  const std::vector<arma::cx_mat>& matrices = *dirac.get_matrices();
  const int h_count = dirac.get_num_h();
  const double side = dirac.get_matrix_dimension();
  // Empty for type (0, 1), whose single product is L-type.
  arma::vec modes(h_count);
  for (int k = 0; k < h_count; ++k) modes(k) = std::real(arma::trace(matrices[k])) / side;
  return modes;
}

}  // namespace mvl
