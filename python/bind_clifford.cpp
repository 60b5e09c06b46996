#include "clifford/clifford.hpp"
#include "pybind.hpp"

namespace mvl::python {

void bind_clifford(py::module_& module) {
  module.def("set_max_clifford_mode", &set_max_clifford_mode,
             "Set the maximum allowed Clifford algebra mode (p+q) to prevent excessive memory allocation.",
             py::arg("max_mode"));
  module.def("get_max_clifford_mode", &get_max_clifford_mode, "Get the maximum allowed Clifford algebra mode (p+q).");
}

}  // namespace mvl::python
