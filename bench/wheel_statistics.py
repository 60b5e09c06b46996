"""Whether a wheel and the source build, whose chains part in the last bits, agree in their statistics.

    .venv/bin/python bench/wheel_statistics.py [--sweeps 20000]

The wheels bundle another OpenBLAS release than the source build links, and
its zheev gives other last bits of the eigenvectors that the eigenvalue moves
use (tests/install/lapack_releases.py), so the same seeded chain of type
(1, 0) with eigenvalue moves runs apart in the two builds after a while. This
runs that chain (N = 6, g2 = -3, g4 = 1, one eigenvalue sweep per sweep) in
the source build's .venv and in the CPython 3.10 wheel's venv that
bench/wheel_speed.py makes (build/bench-wheels/cp310), and prints, for
Tr D^2 and Tr D^4, the first measurement at which the two differ, each
build's mean with its error (Wolff's Gamma method), and the difference in
units of the combined error.
"""

from __future__ import annotations

import argparse
import json
import subprocess
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent

WORKER = r"""
import json, sys, warnings
import numpy as np
import mvl
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    chain = mvl.run_chain(1, 0, 6, -3.0, 1.0, sweeps=int(sys.argv[1]), thermalization=1000, measure_every=1, seed=21,
                          eigenvalue_sweeps=1, progress=False)
    out = {}
    for name in ("trace_d2", "trace_d4"):
        series = np.asarray(chain.series(name), dtype=float)
        estimate = mvl.gamma_method(series)
        out[name] = {"series": series.tolist(), "mean": float(estimate.mean), "error": float(estimate.error)}
print(json.dumps(out))
"""


def run(python: Path, sweeps: int) -> dict[str, dict[str, object]]:
    done = subprocess.run([str(python), "-c", WORKER, str(sweeps)], capture_output=True, text=True, check=True,
                          cwd="/", env={"OPENBLAS_NUM_THREADS": "1", "PATH": "/usr/bin:/bin"})
    return json.loads(done.stdout.splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sweeps", type=int, default=20000)
    sweeps = parser.parse_args().sweeps
    wheel = ROOT / "build" / "bench-wheels" / "cp310" / "bin" / "python"
    if not wheel.exists():
        raise SystemExit(f"no wheel venv at {wheel}: run bench/wheel_speed.py first")
    source, built = run(ROOT / ".venv" / "bin" / "python", sweeps), run(wheel, sweeps)
    for name in ("trace_d2", "trace_d4"):
        a, b = np.asarray(source[name]["series"]), np.asarray(built[name]["series"])
        apart = np.flatnonzero(a != b)
        first = f"measurement {apart[0]} of {a.size}" if apart.size else "never"
        ma, ea = float(source[name]["mean"]), float(source[name]["error"])
        mb, eb = float(built[name]["mean"]), float(built[name]["error"])
        z = (mb - ma) / np.hypot(ea, eb)
        print(f"{name}: first differs at {first}; source {ma:.5f} ± {ea:.5f}, wheel {mb:.5f} ± {eb:.5f}, "
              f"difference {z:+.2f} combined errors")


if __name__ == "__main__":
    main()
