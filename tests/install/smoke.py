"""What an installed mvl must do, wherever it was installed from.

Runs a chain, a spectrum, a small replica exchange and a small multicanonical
run, an HDF5 round trip and ``python -m mvl run``, checks that the library's
OpenBLAS and NumPy's live side by side with the library's thread control
intact, and prints one JSON line of SHA-256 digests of every result. Two
installs built from the same source on the same machine must print the same
line: that is the bit-identity check between a wheel and a source build.

Usage: python smoke.py WORKDIR
"""

import ctypes
import hashlib
import json
import subprocess
import sys
import warnings
from collections.abc import Callable
from pathlib import Path

import numpy as np  # first, as a user's script would: its own OpenBLAS loads before ours

import _mvl
import mvl
from mvl import _engine


def digest(*arrays: object) -> str:
    sha = hashlib.sha256()
    for array in arrays:
        sha.update(np.ascontiguousarray(np.asarray(array, dtype=np.float64)).tobytes())
    return sha.hexdigest()[:16]


def loaded_libraries() -> list[str]:
    return sorted({line.split()[-1] for line in Path("/proc/self/maps").read_text().splitlines() if ".so" in line})


def library_blas_threads() -> tuple[Callable[[int], None], Callable[[], int]]:
    """The thread control of the OpenBLAS that _mvl links, as (set, get).

    A source build links the system's OpenBLAS (openblas_set_num_threads), a
    wheel the scipy-openblas32 it bundles (scipy_openblas_set_num_threads).
    NumPy's own OpenBLAS, under numpy.libs, is never the one.
    """
    for path in loaded_libraries():
        if "openblas" not in Path(path).name or "numpy.libs" in path:
            continue
        library = ctypes.CDLL(path)
        for prefix in ("", "scipy_"):
            if hasattr(library, f"{prefix}openblas_set_num_threads"):
                return (getattr(library, f"{prefix}openblas_set_num_threads"),
                        getattr(library, f"{prefix}openblas_get_num_threads"))
    raise SystemExit(f"no OpenBLAS of the library is loaded: {loaded_libraries()}")


def main() -> None:
    work = Path(sys.argv[1])
    work.mkdir(parents=True, exist_ok=True)
    out: dict[str, str] = {}

    dirac = _mvl.DiracOperator(1, 3, 10)
    rate = _mvl.Metropolis(-2.5, 1.0, 0.2, 100, 42).update_dirac(dirac)
    spectrum = dirac.get_eigenvalues()
    out["typical_run"] = digest(rate, _mvl.Action(-2.5, 1.0).calculate_s(dirac), spectrum)
    # NumPy's BLAS on the same process, after ours did a LAPACK call.
    product = np.linalg.eigvalsh(np.diag(spectrum.ravel()[:50]) + 1e-3)
    out["numpy_beside"] = digest(product)

    set_blas_threads, get_blas_threads = library_blas_threads()
    set_blas_threads(2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        chain = mvl.run_chain(1, 0, 6, -3.0, 1.0, sweeps=400, thermalization=100, measure_every=4, seed=3,
                              spectra=True, eigenvalue_sweeps=1, progress=False)
    if get_blas_threads() != 2:
        raise SystemExit("the library's BLAS thread count was not restored after a run")
    out["chain"] = digest(chain.trace_d2, chain.trace_d4, chain.acceptance, chain.spectra)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tempering = mvl.run_tempering(1, 0, 5, [-3.6, -3.2, -2.8], 1.0, sweeps=400, thermalization=100, seed=5,
                                      workers=2, progress=False)
        muca = mvl.run_multicanonical(2, 0, 4, (-3.2, -2.4), 1.0, sweeps=1000, thermalization=100, measure_every=2,
                                      seed=11, walkers=2, bins=12, iteration_sweeps=200, max_iterations=8,
                                      range_sweeps=200, progress=False)
    out["tempering"] = digest(*(rung.trace_d2 for rung in tempering.chains), tempering.replica, tempering.swap_accepted)
    out["multicanonical"] = digest(muca.weight.values, muca.trace_d2, muca.trace_d4)

    path = work / "chain.h5"
    mvl.save(chain, path)
    again = mvl.load(path)
    if not (np.array_equal(again.trace_d2, chain.trace_d2) and np.array_equal(again.spectra, chain.spectra)):
        raise SystemExit("the HDF5 round trip changed the chain")

    command = [sys.executable, "-m", "mvl", "run", "--type", "1", "3", "-N", "6", "--g2", "-2.5", "--seed", "9",
               "--thermalization", "50", "--sweeps", "200", "--no-progress", "-o", str(work / "cli.h5")]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    from_cli = mvl.load(work / "cli.h5")
    out["command_line"] = digest(from_cli.trace_d2, from_cli.acceptance)
    print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    main()
