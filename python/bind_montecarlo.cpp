#include "dirac/dirac_operator_interface.hpp"
#include "montecarlo/gsl_rng.hpp"
#include "montecarlo/metropolis.hpp"
#include "pybind.hpp"

namespace mvl::python {

void bind_montecarlo(py::module_& module) {
  py::class_<GslRng>(module, "GslRng").def(py::init<std::uint32_t>(), py::arg("seed"));
  py::class_<Metropolis>(module, "Metropolis")
      .def(py::init<double, double, double, int, std::uint32_t>(), py::arg("g_2"), py::arg("g_4"), py::arg("scale"),
           py::arg("num_steps"), py::arg("seed"))
      .def("update_dirac", [](Metropolis& self, IDiracOperator* dirac) {
        return static_cast<IAlgorithm&>(self).update_dirac(require_operator(dirac));
      });
}

}  // namespace mvl::python
