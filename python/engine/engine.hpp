#pragma once

// The package's own extension module, mvl._engine: what a study needs beyond
// the fixed surface of _mvl, working on _mvl's objects (the classes are shared
// through pybind11's registry, so a _mvl.DiracOperator arrives here as the
// same C++ object).

#include <vector>
#include <mutex>
#include <unordered_set>

#include <pybind11/stl.h>

#include "../pybind.hpp"

namespace mvl::python {

// Claims objects for the calling thread for the lifetime of the guard, so
// that calls running without the interpreter lock never share an operator or
// a sampler; a second claim fails with RuntimeError at once.
class ExclusiveUse {
 public:
  explicit ExclusiveUse(std::vector<const void*> objects);
  ~ExclusiveUse();
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

 private:
  std::vector<const void*> claimed;
};

void bind_fermions(py::module_& module);
void bind_hmc(py::module_& module);
void bind_pseudofermions(py::module_& module);
void bind_multicanonical(py::module_& module);
void bind_state(py::module_& module);
void bind_run(py::module_& module);
void bind_stochastic(py::module_& module);

}  // namespace mvl::python
