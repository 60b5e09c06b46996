#include "engine.hpp"

PYBIND11_MODULE(_engine, module) {
  module.doc() = "Native helpers of the mvl package: sampler state, and sampler calls without the interpreter lock.";
  // The classes of _mvl must be registered before any function here sees one.
  pybind11::module_::import("_mvl");
  mvl::python::bind_state(module);
  mvl::python::bind_run(module);
}
