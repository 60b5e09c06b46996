"""Round trips of whole configurations: windows against one window, (1, 3) N = 8 on [-3.9, -3.5].

    python bench/muca_windows.py WINDOWS WALKERS_PER_WINDOW SWEEPS SEED

Run the layouts one after the other (interleaved, on the same cores: 2
threads) with the same number of walkers in all (windows x walkers), so
that the production costs the same walker-sweeps; prints the round trips of
every walker between the two peaks of P(Tr D^2) over the whole range, the
looks of the recursion and the wall time of the whole run.
"""
import sys, time, warnings
import numpy as np
import mvl
warnings.simplefilter("ignore")
windows, walkers, sweeps, seed = (int(a) for a in sys.argv[1:5])
began = time.perf_counter()
r = mvl.run_multicanonical(1, 3, 8, (-3.9, -3.5), 1.0, sweeps=sweeps, thermalization=500, measure_every=10, seed=seed,
                           walkers=walkers, windows=windows, workers=2, progress=False)
elapsed = time.perf_counter() - began
trips = r.round_trips()
looks = r.iteration_flatness.size
print(f"windows {windows} walkers/window {walkers}: total {elapsed:.0f} s, recursion looks {looks}, converged {r.converged}, "
      f"round trips {trips} (sum {sum(trips)}), production sweeps {sweeps} x {r.trace_d2.shape[0]} walkers, "
      f"swaps accepted {r.swap_accepted}/{r.swap_attempts}, thresholds {r.tunnelling_thresholds()}", flush=True)
