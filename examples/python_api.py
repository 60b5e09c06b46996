"""The Python API in one page: run a chain, read errors, save, load and plot.

Run with the project's interpreter, e.g. `.venv/bin/python examples/python_api.py`;
it writes chain.h5 and two PNG files into the current directory.
"""

import numpy as np

import mvl
from mvl import plots

# Type (0, 1) at N = 8, weight exp(-S) with S = -2 Tr D^2 + Tr D^4: tune the
# proposal scale during 1000 thermalisation sweeps, then measure every 5 sweeps.
result = mvl.run_chain(
    0, 1, 8, -2.0, 1.0,
    thermalization=1000, sweeps=10_000, measure_every=5,
    tune=True, target_acceptance=0.4, seed=7, spectra=True,
)  # fmt: skip
print(f"tuned scale {result.scale_used:.4f}, {result.measurements} measurements in {result.elapsed:.1f} s")

# Mean, error and integrated autocorrelation time (in measurements) of each
# observable, by the Gamma method.
for name in mvl.OBSERVABLES:
    e = result.estimate(name)
    print(f"{name:12} {mvl.analysis.format_with_error(e.mean, e.error):>22}   tau_int {e.tau_int:.2f}")

# Derived quantities by the binned jackknife: <Tr D^2> / N^2 and a
# Binder-type ratio <(Tr D^2)^2> / <Tr D^2>^2, both functions of column means.
x = result.trace_d2
per_site = mvl.jackknife(lambda m: m / 8**2, x)
ratio = mvl.jackknife(lambda m: m[1] / m[0] ** 2, np.column_stack((x, x**2)))
print(f"<Tr D^2>/N^2 = {mvl.analysis.format_with_error(per_site.mean, per_site.error)}")
print(f"<(Tr D^2)^2>/<Tr D^2>^2 = {mvl.analysis.format_with_error(ratio.mean, ratio.error)}")

# The Schwinger-Dyson identity <2 g2 Tr D^2 + 4 g4 Tr D^4> = n N^2 - n_L.
sd = mvl.gamma_method(2 * -2.0 * result.trace_d2 + 4 * 1.0 * result.trace_d4)
print(f"Schwinger-Dyson: {mvl.analysis.format_with_error(sd.mean, sd.error)}"
      f" (exact {mvl.proposals_per_sweep(0, 1, 8)})")  # fmt: skip

# Save, load back, plot.
mvl.save(result, "chain.h5")
again = mvl.load("chain.h5")
assert again == result
plots.plot_spectral_density(again).savefig("chain_spectrum.png")
plots.plot_series(again, "trace_d2").savefig("chain_trace_d2.png")
print("wrote chain.h5, chain_spectrum.png, chain_trace_d2.png")
