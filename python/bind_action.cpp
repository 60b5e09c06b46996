#include "action/action.hpp"
#include "dirac/dirac_operator_interface.hpp"
#include "pybind.hpp"

namespace mvl::python {

void bind_action(py::module_& module) {
  py::class_<Action>(module, "Action")
      .def(py::init<double, double>(), py::arg("g_2"), py::arg("g_4"))
      .def("get_g2", &Action::get_g2)
      .def("get_g4", &Action::get_g4)
      .def("set_params", &Action::set_params)
      .def("calculate_s", [](const Action& self, const IDiracOperator* dirac) {
        return static_cast<const IAction&>(self).calculate_s(require_operator(dirac));
      });
}

}  // namespace mvl::python
