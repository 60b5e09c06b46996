#include "action/action.hpp"

#include "dirac/dirac_operator_interface.hpp"

namespace mvl {

double Action::calculate_s(const IDiracOperator& dirac) const {
  return dirac.trace_d2() * g_2 + dirac.trace_d4() * g_4;
}

}  // namespace mvl
