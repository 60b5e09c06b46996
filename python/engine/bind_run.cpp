#include <cstdint>

#include "dirac/dirac_operator.hpp"
#include "engine.hpp"
#include "montecarlo/gsl_rng.hpp"
#include "montecarlo/metropolis.hpp"

namespace mvl::python {

void bind_run(py::module_& module) {
  module.def(
      "update",
      [](Metropolis& sampler, DiracOperator* dirac) {
        DiracOperator& target = require_operator(dirac);
        const ExclusiveUse guard({&sampler, &target});
        const py::gil_scoped_release unlocked;
        return static_cast<IAlgorithm&>(sampler).update_dirac(target);
      },
      py::arg("sampler"), py::arg("dirac"),
      "sampler.update_dirac(dirac) without holding the interpreter lock, so that other threads\n"
      "run meanwhile. An operator or a sampler already in such a call elsewhere is refused\n"
      "with RuntimeError.");
  module.def(
      "eigenvalues",
      [](DiracOperator* dirac) {
        const DiracOperator& source = require_operator(dirac);
        const ExclusiveUse guard({&source});
        arma::vec values;
        {
          const py::gil_scoped_release unlocked;
          values = source.get_eigenvalues();
        }
        return values;
      },
      py::arg("dirac"), "dirac.get_eigenvalues() without holding the interpreter lock.");
  module.def(
      "randomize",
      [](DiracOperator* dirac, std::uint32_t seed) {
        DiracOperator& target = require_operator(dirac);
        const ExclusiveUse guard({&target});
        GslRng rng(seed);
        target.randomize(rng);
      },
      py::arg("dirac"), py::arg("seed"),
      "Overwrites every random matrix with a Gaussian Hermitian matrix drawn from a ranlxd1\n"
      "generator seeded with `seed`: N(0, 1) on the diagonal, (a + i b)/sqrt(2) off it.");
}

}  // namespace mvl::python
