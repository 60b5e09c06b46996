#!/usr/bin/env bash
# Sets the machine up and runs every test: the C++ tests in an optimised build
# and again under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# Python tests (which include the platform checks) against the installed module,
# a scan under MPI, a replica-exchange run spread over MPI ranks, the installs
# that need nothing from the system (the self-contained wheels, here and on an
# older glibc, and the source build against a private prefix), the source
# distribution, and the documentation site (scripts/docs.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh --tests
export PATH="$root/.venv/bin:$PATH"  # the venv's cmake and ninja
jobs=$(nproc)

echo "== C++ tests (release)"
cmake -S . -B build/cpp -G Ninja -DMVL_BUILD_PYTHON=OFF -DMVL_BUILD_TESTS=ON >/dev/null
cmake --build build/cpp -j "$jobs"
ctest --test-dir build/cpp --output-on-failure -j "$jobs"

echo "== C++ tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMVL_SANITIZE=ON \
  -DMVL_BUILD_PYTHON=OFF -DMVL_BUILD_TESTS=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== Type checks: the package, and the stubs against the built modules"
.venv/bin/python -m mypy
.venv/bin/python -m mypy.stubtest _mvl mvl._engine --mypy-config-file pyproject.toml \
  --allowlist tests/python/mvl/stubtest_allowlist.txt

echo "== Python tests"
.venv/bin/python -m pytest -q tests/python

# A run started in the background inherits SIGINT as ignored: the tests that
# press Ctrl-C must pass that way too.
echo "== Python tests that press Ctrl-C, started with SIGINT ignored"
(trap '' INT; exec .venv/bin/python -m pytest -q -k "ctrl_c or interrupt or killed" tests/python)

echo "== MPI smoke test: a scan on two MPI worker ranks against the same scan run serially"
OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 \
  mpirun -n 3 --oversubscribe .venv/bin/python -m mpi4py.futures tests/python/mvl/mpi_scan_check.py

echo "== MPI check: replica exchange spread over two ranks against one process"
OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 \
  mpirun -n 2 --oversubscribe .venv/bin/python tests/python/mvl/tempering/mpi_tempering_check.py

echo "== MPI check: multicanonical walkers and windows spread over two ranks, and resumed, against one process"
OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 \
  mpirun -n 2 --oversubscribe .venv/bin/python tests/python/mvl/multicanonical/mpi_multicanonical_check.py

echo "== Install: the self-contained wheels (CPython 3.10 to 3.13, manylinux_2_28), as nobody, with the system's libraries hidden, and one on Debian 11"
bash tests/install/check_wheel.sh

echo "== Install: the source distribution, in a fresh venv against the system's libraries"
bash tests/install/check_sdist.sh

echo "== Install: the source build against a private prefix, as nobody, with the system's libraries hidden"
bash tests/install/check_prefix_build.sh

echo "== Documentation: the site built with warnings as errors and checked references, tutorials executed, doctests"
bash scripts/docs.sh
