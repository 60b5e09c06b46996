"""Speed of the wheels against the source build, as ratios from one run.

    .venv/bin/python bench/wheel_speed.py [--repeats 5]

For every wheel in dist/ whose interpreter pyenv has, this makes a venv under
build/bench-wheels/ with that wheel installed, then times, in the source
build's .venv and in each wheel's venv alternately, the best of --repeats
runs of three workloads on one OpenBLAS thread:

* a Metropolis chain of type (1, 3) at N = 20 (g2 = -2.5, 500 sweeps),
* a Hybrid Monte Carlo chain of type (1, 3) at N = 20 (200 trajectories of
  10 steps),
* the spectrum of a (1, 3) operator at N = 20 (its 1600 eigenvalues), 20 times.

It prints the seconds of each and the ratio wheel / source build: above 1 the
wheel is slower.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

WORKER = r"""
import json, time, warnings
import _mvl
from mvl import _engine
from mvl.chain.samplers import make_sampler

def metropolis():
    dirac = _mvl.DiracOperator(1, 3, 20)
    _mvl.Metropolis(-2.5, 1.0, 0.05, 500, 7).update_dirac(dirac)

def hmc():
    dirac = _mvl.DiracOperator(1, 3, 20)
    _engine.update(make_sampler("hmc", -2.5, 1.0, 0.01, 200, 7, 10), dirac)

def spectrum():
    dirac = _mvl.DiracOperator(1, 3, 20)
    _mvl.Metropolis(-2.5, 1.0, 0.05, 5, 7).update_dirac(dirac)
    for _ in range(20):
        dirac.get_eigenvalues()

out = {}
for name, work in (("metropolis", metropolis), ("hmc", hmc), ("spectrum", spectrum)):
    start = time.perf_counter()
    work()
    out[name] = time.perf_counter() - start
print(json.dumps(out))
"""


def wheel_venvs() -> dict[str, Path]:
    """Wheel tag -> the python of a venv with that wheel installed."""
    pythons = subprocess.run(["bash", "-c", f"source {ROOT}/scripts/wheel/interpreters.sh; interpreters"],
                             capture_output=True, text=True, check=True).stdout.split()
    venvs = {}
    for wheel in sorted((ROOT / "dist").glob("mvl-*.whl")):
        tag = wheel.name.split("-")[2]
        for python in pythons:
            minor = tag.removeprefix("cp3")
            if python.endswith(f"python3.{minor}") and Path(python).exists():
                venv = ROOT / "build" / "bench-wheels" / tag
                if not (venv / "bin" / "python").exists():
                    subprocess.run([python, "-m", "venv", str(venv)], check=True)
                subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "--force-reinstall",
                                "--disable-pip-version-check", str(wheel)], check=True)
                venvs[tag] = venv / "bin" / "python"
    return venvs


def timings(python: Path) -> dict[str, float]:
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([str(python), "-c", WORKER], capture_output=True, text=True, check=True, env=env,
                          cwd="/")
    return json.loads(done.stdout.splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    repeats = parser.parse_args().repeats
    builds = {"source": ROOT / ".venv" / "bin" / "python", **wheel_venvs()}
    best: dict[str, dict[str, float]] = {name: {} for name in builds}
    for _ in range(repeats):
        for name, python in builds.items():
            for work, seconds in timings(python).items():
                best[name][work] = min(seconds, best[name].get(work, float("inf")))
    works = list(best["source"])
    print(f"{'build':<8}" + "".join(f"{w + ' s':>14}{'ratio':>8}" for w in works))
    for name in builds:
        print(f"{name:<8}" + "".join(f"{best[name][w]:>14.4f}{best[name][w] / best['source'][w]:>8.3f}"
                                     for w in works))


if __name__ == "__main__":
    main()
