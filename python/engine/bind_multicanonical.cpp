#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dirac/dirac_operator.hpp"
#include "engine.hpp"
#include "montecarlo/multicanonical.hpp"
#include "montecarlo/tabulated_weight.hpp"

namespace mvl::python {

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The weight from its table; ValueError for a table it refuses.
TabulatedWeight weight_of(double t_low, double t_high, const DoubleArray& weights, double slope_below,
                          double slope_above) {
  if (weights.ndim() != 1) throw py::value_error("the weights must be a one-dimensional array");
  const double* first = weights.data();
  try {
    return TabulatedWeight(t_low, t_high, std::vector<double>(first, first + weights.size()), slope_below, slope_above);
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
}

// W at every entry of `values`, in an array of the same shape.
DoubleArray evaluate(const TabulatedWeight& weight, const DoubleArray& values) {
  DoubleArray result(std::vector<ssize_t>(values.shape(), values.shape() + values.ndim()));
  const double* in = values.data();
  double* out = result.mutable_data();
  for (ssize_t k = 0; k < values.size(); ++k) out[k] = weight(in[k]);
  return result;
}

Integrator integrator_of(const std::string& name) {
  if (name == "leapfrog") return Integrator::leapfrog;
  if (name == "omelyan") return Integrator::omelyan;
  throw py::value_error("integrator must be 'leapfrog' or 'omelyan', got '" + name + "'");
}

FermionMethod fermion_method_of(const std::string& name) {
  if (name == "dense") return FermionMethod::dense;
  if (name == "pseudofermion") return FermionMethod::pseudofermion;
  throw py::value_error("fermion_method must be 'dense' or 'pseudofermion', got '" + name + "'");
}

// A read-only property of the sampler, read under its exclusive use.
template <typename Read>
auto guarded(Read read) {
  return [read](Multicanonical& self) {
    const ExclusiveUse guard({&self});
    return read(self);
  };
}

}  // namespace

void bind_multicanonical(py::module_& module) {
  py::class_<Multicanonical>(
      module, "Multicanonical",
      "Sampling of the multicanonical weight exp(-W(Tr D^2) - g_4 Tr D^4), by single-entry Metropolis\n"
      "sweeps (trajectory_steps = 0) or by Hybrid Monte Carlo (trajectory_steps >= 1).\n"
      "\n"
      "W is tabulated at len(weights) equally spaced nodes from t_low to t_high (weights[k] at\n"
      "t_low + k (t_high - t_low) / (len(weights) - 1)), linear between nodes, and continued\n"
      "linearly with slope_below below t_low and slope_above above t_high: give there the\n"
      "couplings g_2 of the canonical ensembles at the two ends, so that the tails are canonical.\n"
      "Sweeps: the proposals, their variates and their order are those of _mvl.Metropolis; each is\n"
      "decided on W(T + dT_2) - W(T) + g_4 dT_4, with T the running Tr D^2 (recomputed from the\n"
      "matrices at every sweep). A W of slope g_2 everywhere gives the chain of\n"
      "_mvl.Metropolis(g_2, g_4, scale, num_steps, seed) bit for bit when each inner slope comes\n"
      "out exactly g_2 (as with dyadic nodes and values). Trajectories: num_steps trajectories per\n"
      "call of trajectory_steps leapfrog steps of size scale (1 + jitter (2u - 1)), those of\n"
      "HybridMonteCarlo with the force of g_2 = W'(Tr D^2) where it is evaluated and the test on\n"
      "H = W(Tr D^2) + g_4 Tr D^4 + kinetic energy. integrator=\"omelyan\" takes Omelyan's\n"
      "second-order minimum-norm integrator instead (two gradients per step, a much smaller energy\n"
      "error); random_lengths draws each trajectory's step count uniformly in\n"
      "1 .. 2 trajectory_steps - 1, from one more variate after the step size's. keep_products keeps\n"
      "the cached products of the sweeps (the gradient of the trajectories) from call to call, used\n"
      "only while the operator's matrices are bit for bit those they were formed from: any change\n"
      "from outside rebuilds them. fermions = k >= 1 samples exp(-W(Tr D^2) - g_4 Tr D^4) |det' D|^k\n"
      "instead: each proposal of the sweeps is decided with the extra factor |det' D' / det' D|^k,\n"
      "exactly (mvl._engine.FermionMetropolis), with the same variates; a W of slope g_2 everywhere\n"
      "then gives the chain of FermionMetropolis(g_2, g_4, scale, num_steps, seed, k) bit for bit.\n"
      "The trajectories carry the determinant by the dense force -k Re Tr(D^-1 dD)\n"
      "(fermion_method=\"dense\", mvl._engine.FermionHybridMonteCarlo's) or, for even k on the\n"
      "types without structural kernel and without sectors, by k / 2 pseudofermion fields\n"
      "(fermion_method=\"pseudofermion\", mvl._engine.PseudofermionHybridMonteCarlo's: fields drawn\n"
      "before each trajectory, after the step size's and the length's variates and before the\n"
      "momenta, the force from CG on D^2 to the relative residual force_tolerance, the accept step\n"
      "solved to action_tolerance, no dense D formed); both sample the same weight exactly, and a\n"
      "W of slope g_2 everywhere with leapfrog steps of fixed count gives the chain of\n"
      "PseudofermionHybridMonteCarlo(g_2, g_4, ..., k, force_tolerance, action_tolerance) bit for\n"
      "bit. The sweeps decide on the exact ratio with either method.\n"
      "Canonical expectations at any g_2 follow\n"
      "by reweighting each configuration with exp(W(Tr D^2) - g_2 Tr D^2). The weight, the\n"
      "settings (get_settings, whose g_2 is NaN) and the generator state (get_generator_state)\n"
      "are the whole state of the sampler. ValueError for a table with t_low >= t_high, fewer than\n"
      "two weights, or a value or slope that is not finite, for trajectory_steps < 0, an unknown\n"
      "integrator, and with trajectories for a step size that is not positive or a jitter outside\n"
      "[0, 1]; for fermions < 0, for an unknown fermion_method, and with \"pseudofermion\" for odd\n"
      "fermions or a tolerance outside (0, 1). update_dirac raises ValueError for pseudofermion\n"
      "trajectories on a type with a structural kernel or with sectors.")
      .def(py::init([](double t_low, double t_high, const DoubleArray& weights, double slope_below,
                       double slope_above, double g_4, double scale, int num_steps, std::uint32_t seed,
                       int trajectory_steps, double jitter, const std::string& integrator, bool random_lengths,
                       bool keep_products, int fermions, const std::string& fermion_method, double force_tolerance,
                       double action_tolerance) {
             TabulatedWeight weight = weight_of(t_low, t_high, weights, slope_below, slope_above);
             const MulticanonicalSettings settings{g_4, scale, num_steps, trajectory_steps, jitter,
                                                   integrator_of(integrator), random_lengths};
             const FermionSettings fermion{fermion_method_of(fermion_method), force_tolerance, action_tolerance};
             try {
               return new Multicanonical(std::move(weight), settings, seed,
                                         keep_products ? Pricing::kept : Pricing::incremental, fermions, fermion);
             } catch (const std::invalid_argument& error) {
               throw py::value_error(error.what());
             }
           }),
           py::arg("t_low"), py::arg("t_high"), py::arg("weights"), py::arg("slope_below"), py::arg("slope_above"),
           py::arg("g_4"), py::arg("scale"), py::arg("num_steps"), py::arg("seed"), py::arg("trajectory_steps") = 0,
           py::arg("jitter") = 0.0, py::kw_only(), py::arg("integrator") = "leapfrog",
           py::arg("random_lengths") = false, py::arg("keep_products") = false, py::arg("fermions") = 0,
           py::arg("fermion_method") = "dense", py::arg("force_tolerance") = FermionSettings{}.force_tolerance,
           py::arg("action_tolerance") = FermionSettings{}.action_tolerance)
      .def(
          "update_dirac",
          [](Multicanonical& self, DiracOperator* dirac) {
            DiracOperator& target = require_operator(dirac);
            const ExclusiveUse guard({&self, &target});
            const py::gil_scoped_release unlocked;
            return self.update_dirac(target);
          },
          py::arg("dirac"),
          "num_steps sweeps (trajectories) on `dirac` without holding the interpreter lock; the\n"
          "fraction of proposals (trajectories) accepted.")
      .def_property_readonly(
          "trajectory_steps",
          [](Multicanonical& self) {
            const ExclusiveUse guard({&self});
            return self.settings().trajectory_steps;
          },
          "Leapfrog steps per trajectory; 0 for single-entry sweeps.")
      .def_property_readonly(
          "jitter",
          [](Multicanonical& self) {
            const ExclusiveUse guard({&self});
            return self.settings().jitter;
          },
          "The relative spread of the step size of the trajectories.")
      .def_property_readonly(
          "integrator",
          [](Multicanonical& self) {
            const ExclusiveUse guard({&self});
            return self.settings().integrator == Integrator::omelyan ? "omelyan" : "leapfrog";
          },
          "The integrator of the trajectories: \"leapfrog\" or \"omelyan\".")
      .def_property_readonly(
          "random_lengths",
          [](Multicanonical& self) {
            const ExclusiveUse guard({&self});
            return self.settings().random_lengths;
          },
          "Whether each trajectory draws its step count uniformly in 1 .. 2 trajectory_steps - 1.")
      .def_property_readonly(
          "keep_products",
          [](Multicanonical& self) {
            const ExclusiveUse guard({&self});
            return self.pricing_mode() == Pricing::kept;
          },
          "Whether the cached products (the gradient) are kept from call to call.")
      .def_property_readonly(
          "fermions",
          [](Multicanonical& self) {
            const ExclusiveUse guard({&self});
            return self.flavours();
          },
          "The flavours k of the factor |det' D|^k of the weight (0: none).")
      .def_property_readonly(
          "fermion_method",
          guarded([](Multicanonical& self) {
            return self.fermion_settings().method == FermionMethod::pseudofermion ? "pseudofermion" : "dense";
          }),
          "How the trajectories carry |det' D|^k: \"dense\" or \"pseudofermion\".")
      .def_property_readonly(
          "force_tolerance", guarded([](Multicanonical& self) { return self.fermion_settings().force_tolerance; }),
          "The relative CG residual of the pseudofermion force.")
      .def_property_readonly(
          "action_tolerance", guarded([](Multicanonical& self) { return self.fermion_settings().action_tolerance; }),
          "The relative CG residual of the pseudofermions' accept step.")
      .def_property_readonly(
          "force_solves", guarded([](Multicanonical& self) { return self.solves().force_solves; }),
          "CG solves of the pseudofermion force since construction.")
      .def_property_readonly(
          "force_iterations", guarded([](Multicanonical& self) { return self.solves().force_iterations; }),
          "CG iterations of the pseudofermion force since construction.")
      .def_property_readonly(
          "action_solves", guarded([](Multicanonical& self) { return self.solves().action_solves; }),
          "CG solves of the pseudofermions' accept steps since construction.")
      .def_property_readonly(
          "action_iterations", guarded([](Multicanonical& self) { return self.solves().action_iterations; }),
          "CG iterations of the pseudofermions' accept steps since construction.")
      .def(
          "set_weight",
          [](Multicanonical& self, double t_low, double t_high, const DoubleArray& weights, double slope_below,
             double slope_above) {
            TabulatedWeight weight = weight_of(t_low, t_high, weights, slope_below, slope_above);
            const ExclusiveUse guard({&self});
            self.set_weight(std::move(weight));
          },
          py::arg("t_low"), py::arg("t_high"), py::arg("weights"), py::arg("slope_below"), py::arg("slope_above"),
          "Replaces the weight (same table as the constructor's); the generator runs on.")
      .def_property_readonly(
          "weight_table",
          [](Multicanonical& self) {
            const ExclusiveUse guard({&self});
            const TabulatedWeight& weight = self.weight();
            const std::vector<double>& values = weight.values();
            DoubleArray copy(static_cast<ssize_t>(values.size()));
            std::copy(values.begin(), values.end(), copy.mutable_data());
            return std::make_tuple(weight.t_low(), weight.t_high(), copy, weight.slope_below(), weight.slope_above());
          },
          "(t_low, t_high, weights, slope_below, slope_above), the weights copied.")
      .def(
          "weight",
          [](Multicanonical& self, const DoubleArray& values) {
            const ExclusiveUse guard({&self});
            return evaluate(self.weight(), values);
          },
          py::arg("values"),
          "W at every entry of `values` (an array of Tr D^2 values, any shape), by the code the\n"
          "sampler decides with.");
}

}  // namespace mvl::python
