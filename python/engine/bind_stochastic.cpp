#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "dirac/dirac_operator.hpp"
#include "engine.hpp"
#include "spectral/chebyshev_moments.hpp"
#include "spectral/heat_kernel_quadrature.hpp"
#include "spectral/lanczos.hpp"
#include "spectral/matrix_free_dirac.hpp"

namespace mvl::python {

namespace {

using ComplexBlock = py::array_t<std::complex<double>, py::array::f_style | py::array::forcecast>;
using RealArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A (d N^2,) or (d N^2, k) array as a d N^2 x k matrix (one copy).
arma::cx_mat block_of(const ComplexBlock& block, arma::uword dimension) {
  if (block.ndim() != 1 && block.ndim() != 2) throw py::value_error("a block of vectors is a 1-d or 2-d array");
  if (static_cast<arma::uword>(block.shape(0)) != dimension) {
    throw py::value_error("a block of vectors for this operator has d N^2 = " + std::to_string(dimension) +
                          " rows, not " + std::to_string(block.shape(0)));
  }
  const arma::uword columns = block.ndim() == 2 ? static_cast<arma::uword>(block.shape(1)) : 1;
  return arma::cx_mat(block.data(), dimension, columns);
}

ComplexBlock array_of(const arma::cx_mat& matrix) {
  ComplexBlock result({static_cast<ssize_t>(matrix.n_rows), static_cast<ssize_t>(matrix.n_cols)});
  std::memcpy(result.mutable_data(), matrix.memptr(), matrix.n_elem * sizeof(arma::cx_double));
  return result;
}

py::array_t<double> array_of(const arma::vec& values) {
  py::array_t<double> result(static_cast<ssize_t>(values.n_elem));
  std::memcpy(result.mutable_data(), values.memptr(), values.n_elem * sizeof(double));
  return result;
}

// A column-major rows x columns matrix as an array of shape (columns, rows).
py::array_t<double> rows_per_column(const arma::mat& matrix) {
  py::array_t<double> result({static_cast<ssize_t>(matrix.n_cols), static_cast<ssize_t>(matrix.n_rows)});
  std::memcpy(result.mutable_data(), matrix.memptr(), matrix.n_elem * sizeof(double));
  return result;
}

// A 3 x T x P cube as an array of shape (P, 3, T).
py::array_t<double> probes_first(const arma::cube& cube) {
  const ssize_t item = sizeof(double), rows = cube.n_rows, cols = cube.n_cols;
  py::array_t<double> result({static_cast<ssize_t>(cube.n_slices), rows, cols}, {item * rows * cols, item, item * rows});
  std::memcpy(result.mutable_data(), cube.memptr(), cube.n_elem * sizeof(double));
  return result;
}

// `work(dirac)` with the operator claimed and the interpreter lock released.
template <class Work>
auto on_claimed(const DiracOperator& dirac, const Work& work) {
  const ExclusiveUse guard({&dirac});
  const py::gil_scoped_release unlocked;
  return work(dirac);
}

}  // namespace

void bind_stochastic(py::module_& module) {
  module.def(
      "apply_dirac",
      [](DiracOperator* dirac, const ComplexBlock& block) {
        const DiracOperator& source = require_operator(dirac);
        const arma::cx_mat vectors = block_of(block, MatrixFreeDirac(source).dimension());
        return array_of(on_claimed(source, [&](const DiracOperator& d) { return MatrixFreeDirac(d).apply(vectors); }));
      },
      py::arg("dirac"), py::arg("block"),
      "D times a block of vectors (shape (d N^2,) or (d N^2, k); complex), through N x N matrix\n"
      "products without forming D; rows in the order of the dense Dirac matrix. Returns an array\n"
      "of shape (d N^2, k).");
  module.def(
      "apply_dirac_squared",
      [](DiracOperator* dirac, const ComplexBlock& block) {
        const DiracOperator& source = require_operator(dirac);
        const arma::cx_mat vectors = block_of(block, MatrixFreeDirac(source).dimension());
        return array_of(
            on_claimed(source, [&](const DiracOperator& d) { return MatrixFreeDirac(d).apply_squared(vectors); }));
      },
      py::arg("dirac"), py::arg("block"), "D^2 times a block of vectors; see apply_dirac.");
  module.def(
      "heat_kernel_probes",
      [](DiracOperator* dirac, const ComplexBlock& probes, const RealArray& t, double truncation_rtol, int max_steps) {
        const DiracOperator& source = require_operator(dirac);
        const arma::cx_mat vectors = block_of(probes, MatrixFreeDirac(source).dimension());
        const arma::vec scales(t.data(), static_cast<arma::uword>(t.size()));
        if (max_steps < 1) throw py::value_error("max_steps must be at least 1");
        const HeatKernelProbeValues values = on_claimed(source, [&](const DiracOperator& d) {
          return heat_kernel_probe_values(d, vectors, scales, truncation_rtol, max_steps);
        });
        py::dict result;
        result["gauss"] = probes_first(values.gauss);
        result["radau"] = probes_first(values.radau);
        result["steps"] = array_of(arma::conv_to<arma::vec>::from(values.steps));
        result["lowest"] = array_of(values.lowest);
        result["lowest_nonzero"] = array_of(values.lowest_nonzero);
        result["highest"] = array_of(values.highest);
        return result;
      },
      py::arg("dirac"), py::arg("probes"), py::arg("t"), py::arg("truncation_rtol"), py::arg("max_steps"),
      "Stochastic Lanczos quadrature of K(t) = Tr exp(-t D^2) from the probes (columns of side\n"
      "d N^2). Returns a dict: 'gauss' and 'radau', arrays (probes, 3, len(t)) whose row r holds\n"
      "z^H D^(2r) exp(-t D^2) z from the Gauss rule and the Gauss-Radau rule with a node at 0\n"
      "(lower and upper bounds for r = 0); 'steps', the Lanczos steps per probe; 'lowest',\n"
      "'lowest_nonzero' (NaN when none) and 'highest', Ritz values of D^2 per probe. Lanczos\n"
      "stops when both rules agree within truncation_rtol (relative) at every t and row, after\n"
      "max_steps, or when the Krylov space is exhausted.");
  module.def(
      "chebyshev_moments",
      [](DiracOperator* dirac, const ComplexBlock& probes, double center, double half_width, int count) {
        const DiracOperator& source = require_operator(dirac);
        const arma::cx_mat vectors = block_of(probes, MatrixFreeDirac(source).dimension());
        if (count < 1) throw py::value_error("count must be at least 1");
        if (!(half_width > 0.0)) throw py::value_error("half_width must be positive");
        return rows_per_column(on_claimed(source, [&](const DiracOperator& d) {
          return chebyshev_moments(d, vectors, center, half_width, count);
        }));
      },
      py::arg("dirac"), py::arg("probes"), py::arg("center"), py::arg("half_width"), py::arg("count"),
      "z^H T_n((D - center) / half_width) z for n < count and every probe z (columns); an array of\n"
      "shape (probes, count). The spectrum of D must lie within center +- half_width.");
  module.def(
      "ritz_values",
      [](DiracOperator* dirac, const ComplexBlock& starts, int steps, bool squared) {
        const DiracOperator& source = require_operator(dirac);
        const arma::cx_mat vectors = block_of(starts, MatrixFreeDirac(source).dimension());
        if (steps < 1) throw py::value_error("steps must be at least 1");
        const std::vector<arma::vec> values = on_claimed(source, [&](const DiracOperator& d) {
          const MatrixFreeDirac dirac_operator(d);
          const BlockOperator apply = [&](const arma::cx_mat& block) {
            return squared ? dirac_operator.apply_squared(block) : dirac_operator.apply(block);
          };
          std::vector<arma::vec> ritz;
          for (const LanczosTridiagonal& run : block_lanczos(apply, vectors, steps, nullptr)) {
            ritz.push_back(ritz_values(run));
          }
          return ritz;
        });
        std::vector<py::array_t<double>> arrays;
        for (const arma::vec& v : values) arrays.push_back(array_of(v));
        return arrays;
      },
      py::arg("dirac"), py::arg("starts"), py::arg("steps"), py::arg("squared") = false,
      "Ritz values (ascending) of `steps` Lanczos steps with full reorthogonalisation on D, or on\n"
      "D^2 with squared=True, from each start (columns); fewer when the Krylov space is exhausted.");
}

}  // namespace mvl::python
