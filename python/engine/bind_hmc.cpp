#include <cstdint>
#include <tuple>

#include "dirac/dirac_operator.hpp"
#include "engine.hpp"
#include "montecarlo/hybrid_monte_carlo.hpp"

namespace mvl::python {

void bind_hmc(py::module_& module) {
  py::class_<HybridMonteCarlo>(module, "HybridMonteCarlo",
                               "Hybrid Monte Carlo sampling of exp(-S), moving every M_k at once along the exact\n"
                               "gradient of S: leapfrog trajectories of steps_per_trajectory steps of a step size\n"
                               "drawn uniformly in step_size [1 - jitter, 1 + jitter], each accepted by the exact\n"
                               "Metropolis test on H = S + 1/2 sum_k tr P_k^2. The traces of L-type matrices do not\n"
                               "move. All variates come from one ranlxd1 generator seeded with `seed`.")
      .def(py::init<double, double, double, int, int, std::uint32_t, double>(), py::arg("g_2"), py::arg("g_4"),
           py::arg("step_size"), py::arg("steps_per_trajectory"), py::arg("num_trajectories"), py::arg("seed"),
           py::arg("jitter") = 0.0)
      .def(
          "update_dirac",
          [](HybridMonteCarlo& self, DiracOperator* dirac) {
            DiracOperator& target = require_operator(dirac);
            const ExclusiveUse guard({&self, &target});
            const py::gil_scoped_release unlocked;
            return self.update_dirac(target);
          },
          py::arg("dirac"), "num_trajectories trajectories on `dirac`; the fraction accepted.")
      .def_property_readonly("steps_per_trajectory", &HybridMonteCarlo::get_steps_per_trajectory)
      .def_property_readonly("jitter", &HybridMonteCarlo::get_jitter)
      .def_property_readonly("last_delta_h", [](const HybridMonteCarlo& self) { return self.counters().last_delta_h; });
}

}  // namespace mvl::python
