#include "pybind.hpp"

PYBIND11_MODULE(_mvl, module) {
  module.doc() = "Python bindings for the Mirevane Library (MVL).";
  module.attr("__version__") = "0.2.0";
  // Registration order matters: IDiracOperator must exist before the classes
  // whose methods take it, and the order is visible in the module's dict.
  mvl::python::bind_clifford(module);
  mvl::python::bind_dirac(module);
  mvl::python::bind_action(module);
  mvl::python::bind_montecarlo(module);
}
