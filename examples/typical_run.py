"""A typical simulation: a type (1, 3) Dirac operator on 10 x 10 matrices,
sampled with weight exp(-S), S = g_2 Tr D^2 + g_4 Tr D^4, by Metropolis updates.
"""
import time

import numpy as np

import _mvl

P, Q, N = 1, 3, 10
G2, G4 = -2.5, 1.0
SCALE, SWEEPS, SEED = 0.2, 100, 42


def main() -> None:
    dirac = _mvl.DiracOperator(P, Q, N)
    sampler = _mvl.Metropolis(G2, G4, SCALE, SWEEPS, SEED)

    start = time.perf_counter()
    rate = sampler.update_dirac(dirac)
    elapsed = time.perf_counter() - start

    spectrum = dirac.get_eigenvalues().ravel()
    action = _mvl.Action(G2, G4)
    trace_d2 = _mvl.Action(1.0, 0.0).calculate_s(dirac)
    trace_d4 = _mvl.Action(0.0, 1.0).calculate_s(dirac)

    print(f"type (p, q) = {dirac.get_type()}, N = {dirac.get_matrix_dimension()}")
    print(f"Metropolis: g_2 = {G2}, g_4 = {G4}, scale = {SCALE}, {SWEEPS} sweeps, seed {SEED}")
    print(f"  acceptance rate  {rate:.6f}   ({elapsed:.2f} s)")
    print(f"  S                {action.calculate_s(dirac):.6f}")
    print(f"  Tr D^2           {trace_d2:.6f}")
    print(f"  Tr D^4           {trace_d4:.6f}")
    print(f"spectrum: {spectrum.size} eigenvalues in [{spectrum[0]:.4f}, {spectrum[-1]:.4f}]")
    print(f"  mean {spectrum.mean():.4e}, mean square {np.mean(spectrum**2):.6f} (= Tr D^2 / {spectrum.size})")
    print(f"  quartiles {np.percentile(spectrum, [25, 50, 75]).round(4).tolist()}")


if __name__ == "__main__":
    main()
