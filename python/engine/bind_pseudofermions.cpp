/*
 * Exposes to Python the Hybrid Monte Carlo sampler that carries the determinant by pseudofermion
 * fields, with its settings and its solver counters as read-only properties. It adds no update
 * method: HybridMonteCarlo is its registered base, so bind_run.cpp takes it as one and runs it
 * through update_dirac.
 */
#include <cstdint>
#include <stdexcept>

#include "engine.hpp"
#include "montecarlo/pseudofermion_hybrid_monte_carlo.hpp"

namespace mvl::python {

// HybridMonteCarlo must already be registered when this runs, since pybind11 refuses an unknown
// base type.
void bind_pseudofermions(py::module_& module) {
  // has_fermions in bind_run.cpp recognises this class by dynamic_cast and, with flavours > 0,
  // bars the eigenvalue and collective moves.
  py::class_<PseudofermionHybridMonteCarlo, HybridMonteCarlo>(
      module, "PseudofermionHybridMonteCarlo",
      "Hybrid Monte Carlo sampling of exp(-S) |det D|^flavours for even flavours = 2 m with m\n"
      "pseudofermion fields, on the types without structural kernel and without sectors\n"
      "(has_fermion_sectors false): before each trajectory phi = D eta with eta standard complex\n"
      "Gaussian, then leapfrog under S + sum phi^H D^-2 phi at fixed phi, its force from conjugate\n"
      "gradients on D^2 with the matrix-free D to the relative residual force_tolerance, and the\n"
      "accept step with the fields' action solved to action_tolerance. No dense D is formed. With\n"
      "flavours = 0 it is HybridMonteCarlo, bit for bit. update_dirac raises ValueError for a type\n"
      "with a kernel or with sectors.")
      .def(py::init([](double g_2, double g_4, double step_size, int steps_per_trajectory, int num_trajectories,
                       std::uint32_t seed, double jitter, int flavours, double force_tolerance,
                       double action_tolerance) {
             try {
               // The constructor sees no operator, so an unsuitable type (p, q) can only show up
               // at update_dirac. The two tolerances are adjacent doubles passed by position:
               // swapping them would compile and exchange the accuracy of the force with that of
               // the accept step.
               return new PseudofermionHybridMonteCarlo(g_2, g_4, step_size, steps_per_trajectory, num_trajectories,
                                                        seed, jitter, flavours, force_tolerance, action_tolerance);
             } catch (const std::invalid_argument& error) {
               throw py::value_error(error.what());
             }
           }),
           py::arg("g_2"), py::arg("g_4"), py::arg("step_size"), py::arg("steps_per_trajectory"),
           py::arg("num_trajectories"), py::arg("seed"), py::arg("jitter"), py::arg("flavours"),
           py::arg("force_tolerance"), py::arg("action_tolerance"))
      .def_property_readonly("flavours", &PseudofermionHybridMonteCarlo::flavours)
      .def_property_readonly("force_tolerance", &PseudofermionHybridMonteCarlo::force_tolerance)
      .def_property_readonly("action_tolerance", &PseudofermionHybridMonteCarlo::action_tolerance)
      .def_property_readonly("force_solves", &PseudofermionHybridMonteCarlo::force_solves)
      .def_property_readonly("force_iterations", &PseudofermionHybridMonteCarlo::force_iterations)
      .def_property_readonly("action_solves", &PseudofermionHybridMonteCarlo::action_solves)
      .def_property_readonly("action_iterations", &PseudofermionHybridMonteCarlo::action_iterations);
}

}  // namespace mvl::python
