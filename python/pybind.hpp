#pragma once

// The one header that brings in pybind11 for the bindings, together with the
// conversion of the real column vector (the spectrum) to a NumPy array.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <armadillo>
#include <stdexcept>

namespace pybind11::detail {

// arma::vec -> float64 array of shape (n, 1), one column in column-major order,
// viewing the vector's storage. The vector is moved to the heap and owned by a
// capsule that is the array's base, so no element is copied for results
// returned by value. Conversion from Python is not offered.
template <>
struct type_caster<arma::vec> {
  PYBIND11_TYPE_CASTER(arma::vec, const_name("Numpy.ndarray[numpy.float64]"));

  bool load(handle, bool) { return false; }

  static handle cast(arma::vec&& source, return_value_policy policy, handle) {
    switch (policy) {
      case return_value_policy::automatic:
      case return_value_policy::automatic_reference:
      case return_value_policy::move:
        return adopt(new arma::vec(std::move(source)));
      case return_value_policy::copy:
        return adopt(new arma::vec(source));
      default:
        throw cast_error("unhandled return_value_policy");
    }
  }

  static handle cast(const arma::vec& source, return_value_policy policy, handle) {
    switch (policy) {
      case return_value_policy::automatic:
      case return_value_policy::automatic_reference:
      case return_value_policy::copy:
        return adopt(new arma::vec(source));
      default:
        throw cast_error("unhandled return_value_policy");
    }
  }

 private:
  static handle adopt(arma::vec* owned) {
    capsule base(owned, [](void* pointer) { delete static_cast<arma::vec*>(pointer); });
    const ssize_t n = static_cast<ssize_t>(owned->n_elem);
    const ssize_t item = static_cast<ssize_t>(sizeof(double));
    array_t<double> result({n, ssize_t{1}}, {item, item * n}, owned->memptr(), base);
    return result.release();
  }
};

}  // namespace pybind11::detail

namespace mvl {
class IDiracOperator;
}

namespace mvl::python {

namespace py = pybind11;

// Operator arguments are taken by pointer so that None arrives as a null
// operator and fails with an empty RuntimeError, like a failed reference cast.
template <class Operator>
Operator& require_operator(Operator* dirac) {
  if (dirac == nullptr) throw std::runtime_error("");
  return *dirac;
}

void bind_clifford(py::module_& module);
void bind_dirac(py::module_& module);
void bind_action(py::module_& module);
void bind_montecarlo(py::module_& module);

}  // namespace mvl::python
