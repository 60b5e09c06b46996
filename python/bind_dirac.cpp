#include "dirac/dirac_operator.hpp"
#include "pybind.hpp"

namespace mvl::python {

void bind_dirac(py::module_& module) {
  py::class_<IDiracOperator>(module, "IDiracOperator");
  py::class_<DiracOperator, IDiracOperator>(module, "DiracOperator")
      .def(py::init<int, int, int>(), py::arg("p"), py::arg("q"), py::arg("dim"))
      .def("get_type", &IDiracOperator::get_type)
      .def("get_matrix_dimension", &IDiracOperator::get_matrix_dimension)
      .def("get_eigenvalues", &IDiracOperator::get_eigenvalues, "Return the eigenvalue spectrum of the Dirac operator.");
}

}  // namespace mvl::python
