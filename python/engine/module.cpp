#include "engine.hpp"

PYBIND11_MODULE(_engine, module) {
  module.doc() = "Native helpers of the mvl package: sampler state, sampler calls without the interpreter lock,\n"
               "Hybrid Monte Carlo, multicanonical sampling, and the matrix-free Dirac operator with its\n"
               "stochastic spectral estimators.";
  // The classes of _mvl must be registered before any function here sees one.
  pybind11::module_::import("_mvl");
  mvl::python::bind_hmc(module);
  mvl::python::bind_multicanonical(module);
  mvl::python::bind_fermions(module);
  mvl::python::bind_pseudofermions(module);
  mvl::python::bind_state(module);
  mvl::python::bind_run(module);
  mvl::python::bind_stochastic(module);
}
