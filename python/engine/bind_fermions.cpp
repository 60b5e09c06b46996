/*
 * Exposes to Python the samplers whose weight carries |det' D|^flavours, together with functions
 * on that determinant and on its zeros. Each class is registered with the sampler it extends as
 * its base, so bind_run.cpp accepts it wherever it accepts the base and tells it apart by
 * dynamic_cast. The functions that take an operator keep one order: resolve the pointer, claim the
 * operator, release the interpreter lock, compute. The guards unwind in reverse, so the lock is
 * held again before the claim ends and before the result becomes a Python object.
 */
#include <cstdint>
#include <stdexcept>

#include "dirac/dirac_operator.hpp"
#include "engine.hpp"
#include "montecarlo/fermion_determinant.hpp"
#include "montecarlo/fermion_hybrid_monte_carlo.hpp"
#include "montecarlo/fermion_reflections.hpp"
#include "montecarlo/fermion_metropolis.hpp"
#include "random/gsl_rng.hpp"

namespace mvl::python {

// pybind11 refuses a class whose base type is not registered yet, so Metropolis and
// HybridMonteCarlo must be bound before this runs.
void bind_fermions(py::module_& module) {
  py::class_<FermionMetropolis, Metropolis>(
      module, "FermionMetropolis",
      "Single-entry Metropolis sampling of exp(-S) |det' D|^flavours: the proposals and variates of\n"
      "_mvl.Metropolis, each accepted with min(1, exp(-Delta S) |det' D' / det' D|^flavours), the ratio\n"
      "from the matrix determinant lemma on a kept D^{-1} (types (0, 1) and (0, 2): from the spectrum\n"
      "of D', without its structural kernel). Sweeps that start where det' D = 0 sample exp(-S) alone.\n"
      "With flavours = 0 it is _mvl.Metropolis, bit for bit. It is a _mvl.Metropolis to every function\n"
      "of this module but the eigenvalue moves, which it refuses.")
      .def(py::init([](double g_2, double g_4, double scale, int num_steps, std::uint32_t seed, int flavours) {
             try {
               // pybind11 takes ownership of the new object. The py::arg names attach to the
               // lambda's parameters by position, so reordering only one of the two lists would
               // swap values of the same type, such as g_2 and g_4, without an error.
               return new FermionMetropolis(g_2, g_4, scale, num_steps, seed, flavours);
             } catch (const std::invalid_argument& error) {
               throw py::value_error(error.what());
             }
           }),
           py::arg("g_2"), py::arg("g_4"), py::arg("scale"), py::arg("num_steps"), py::arg("seed"),
           py::arg("flavours"))
      .def_property_readonly("flavours", &FermionMetropolis::flavours);
  // has_fermions in bind_run.cpp counts a FermionMetropolis as fermionic at any flavours, but this
  // class only with flavours > 0; at 0 the eigenvalue and collective moves may follow its
  // trajectories.
  py::class_<FermionHybridMonteCarlo, HybridMonteCarlo>(
      module, "FermionHybridMonteCarlo",
      "Hybrid Monte Carlo sampling of exp(-S) |det' D|^flavours: the trajectories of HybridMonteCarlo\n"
      "under S - flavours log |det' D|, with the force -flavours Re Tr(D^{-1} dD) (D^+ off the\n"
      "structural kernel), each followed, on the types whose number of negative eigenvalues of D\n"
      "varies (has_fermion_sectors), by moves that cross the zeros of det' D: for (1, 0) sweeps of\n"
      "N exact eigenvalue reflections lambda_i -> -lambda_i and N draws of single eigenvalues from\n"
      "their conditional density (fermion_eigenvalue_draws); otherwise, with probability\n"
      "1 / crossing_interval (never for 0), one FermionMetropolis sweep of proposal scale\n"
      "crossing_scale. All variates come from the one generator. With flavours = 0 it is\n"
      "HybridMonteCarlo, bit for bit.")
      .def(py::init([](double g_2, double g_4, double step_size, int steps_per_trajectory, int num_trajectories,
                       std::uint32_t seed, double jitter, int flavours, int crossing_interval, double crossing_scale) {
             try {
               return new FermionHybridMonteCarlo(g_2, g_4, step_size, steps_per_trajectory, num_trajectories, seed,
                                                  jitter, flavours, crossing_interval, crossing_scale);
             } catch (const std::invalid_argument& error) {
               throw py::value_error(error.what());
             }
           }),
           py::arg("g_2"), py::arg("g_4"), py::arg("step_size"), py::arg("steps_per_trajectory"),
           py::arg("num_trajectories"), py::arg("seed"), py::arg("jitter"), py::arg("flavours"),
           py::arg("crossing_interval"), py::arg("crossing_scale"))
      .def_property_readonly("flavours", &FermionHybridMonteCarlo::flavours)
      .def_property_readonly("crossing_interval", &FermionHybridMonteCarlo::crossing_interval)
      .def_property_readonly("crossing_scale", &FermionHybridMonteCarlo::crossing_scale)
      .def_property_readonly("crossings_accepted", &FermionHybridMonteCarlo::crossings_accepted);
  module.def(
      "fermion_eigenvalue_draws",
      [](DiracOperator* dirac, double g_2, double g_4, int flavours, std::uint32_t seed, int sweeps) {
        DiracOperator& target = require_operator(dirac);
        if (flavours < 0 || sweeps < 0) throw py::value_error("flavours and sweeps must be non-negative");
        // Claimed before the lock is released: from then on other Python threads run, and they
        // could otherwise reach the matrices that these draws rewrite.
        const ExclusiveUse guard({&target});
        const py::gil_scoped_release unlocked;
        // The generator lives for one call. Two calls of 5 sweeps with the same seed both start
        // from the same variate, so they do not add up to one call of 10.
        GslRng rng(seed);
        std::int64_t crossed = 0;
        try {
          for (int sweep = 0; sweep < sweeps; ++sweep) {
            crossed += fermion_eigenvalue_draws(target, g_2, g_4, flavours, rng);
          }
        } catch (const std::invalid_argument& error) {
          // py::value_error is a plain C++ exception until pybind11 translates it, which happens
          // after unwinding has taken the lock back, so it can be thrown here without the lock.
          throw py::value_error(error.what());
        }
        return crossed;
      },
      py::arg("dirac"), py::arg("g_2"), py::arg("g_4"), py::arg("flavours"), py::arg("seed"), py::arg("sweeps"),
      "Runs `sweeps` sweeps of N draws of single eigenvalues of M (type (1, 0)) from their conditional\n"
      "density under exp(-S) |det D|^flavours, at fixed eigenvectors, with a ranlxd1 generator seeded\n"
      "with `seed` (the zero-crossing move of FermionHybridMonteCarlo); returns the accepted draws that\n"
      "changed the sign of their eigenvalue. Raises ValueError unless the type is (1, 0).");
  // Depends on the type alone, so there is no operator to claim. By the docstring's rule (1, 0)
  // gives 1 and (0, 3) gives -3, both 1 mod 4, while (1, 3) gives -2, which is 2 mod 4.
  module.def("has_fermion_sectors", &has_fermion_sectors, py::arg("p"), py::arg("q"),
             "Whether the number of negative eigenvalues of D of type (p, q) varies between configurations\n"
             "(p - q = 1 mod 4); for every other type the spectrum of D is symmetric about zero.");
  module.def(
      "log_abs_reduced_determinant",
      [](DiracOperator* dirac) {
        const DiracOperator& source = require_operator(dirac);
        // Reading needs the claim too: the determinant is computed without the lock, while another
        // thread could start an update of the same matrices.
        const ExclusiveUse guard({&source});
        const py::gil_scoped_release unlocked;
        return log_abs_reduced_determinant(source);
      },
      py::arg("dirac"),
      "log |det' D|: the sum of log |lambda| over the eigenvalues of D without the structural kernel\n"
      "(the structural_kernel_dimension eigenvalues of least modulus); -inf at a zero of det' D.");
  // For dim = 20 the docstring's rule gives 20 for (0, 1), 40 for (0, 2) and 0 for (1, 3).
  module.def("structural_kernel_dimension", &structural_kernel_dimension, py::arg("p"), py::arg("q"),
             py::arg("dim"),
             "The dimension of the kernel that D of type (p, q) on dim x dim matrices has at every\n"
             "configuration: dim for (0, 1), 2 dim for (0, 2), 0 for every other type.");
}

}  // namespace mvl::python
