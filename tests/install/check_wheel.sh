#!/usr/bin/env bash
# The self-contained wheels need nothing from the system: built by
# scripts/wheel.sh (one per CPython 3.10 to 3.13 that pyenv has), each is
# installed by nobody into a fresh venv of its own interpreter with the
# system's GSL, OpenBLAS, LAPACK, Armadillo and Fortran runtime hidden. There
# its modules must resolve only to the wheel's own libraries and the system's
# base, and the smoke set must give results bit-identical to the source build
# linked to the same OpenBLAS (tests/install/reference_build.sh), and so to
# every other wheel. The wheel for CPython 3.11 does the same on Debian 11,
# whose glibc (2.31) is older than this system's (tests/install/older_glibc.sh).
#
# Against the source build on Debian's OpenBLAS, whose LAPACK is an older
# release, the results that call no LAPACK routine must be identical too; the
# others are printed, and differ from the first singular value decomposition
# or eigenvector on: tests/install/lapack_releases.py shows which routines of
# the two releases part on the same input.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/install/common.sh"
source "$root/tests/install/reference_build.sh"
source "$root/scripts/wheel/interpreters.sh"
source "$root/tests/install/older_glibc.sh"
can_isolate "the wheel check" || exit 0

start=$SECONDS
bash "$root/scripts/wheel.sh"
echo "wheels built in $((SECONDS - start)) s"
source "$root/scripts/wheel/toolchain.sh"  # $openblas, the wheels' OpenBLAS
make_work_folder
cp "$root/tests/install/smoke.py" "$root/tests/install/linked_libraries.py" "$work/"
expected=$(reference_digests | tail -n 1)
echo "source build on the wheels' OpenBLAS: $expected"
debian_openblas=$("$root/.venv/bin/python" "$root/tests/install/smoke.py" "$work/source-run")
echo "source build on Debian's OpenBLAS: $debian_openblas"
"$root/.venv/bin/python" "$root/tests/install/same_without_lapack.py" "$debian_openblas" "$expected"
echo "the routines on the same input, Debian's OpenBLAS against the wheels':"
OPENBLAS_NUM_THREADS=1 "$root/.venv/bin/python" "$root/tests/install/lapack_releases.py" \
  "/usr/lib/$(gcc -dumpmachine)/libopenblas.so.0" "" "$openblas" scipy_

for wheel in "$root"/dist/mvl-*.whl; do
  tag=$(basename "$wheel" | cut -d- -f3)
  python=$(interpreter_for "$tag")
  py=$("$python" -c 'import sys; print(sys.base_prefix)')
  minor=${tag#cp3}
  rm -rf "$work/wheel" && mkdir "$work/wheel" && cp "$wheel" "$work/wheel/"
  start=$SECONDS
  got=$(bash "$root/tests/install/isolated.sh" "$work" "$py" bash -c '
    set -euo pipefail
    cd "$1"
    rm -rf venv
    "$2/bin/python3.$3" -m venv venv
    venv/bin/python -m pip install -q --disable-pip-version-check wheel/mvl-*.whl >&2
    venv/bin/python linked_libraries.py --within venv >&2
    venv/bin/python smoke.py run
  ' check "$work" "$py" "$minor" | tail -n 1)
  echo "$(basename "$wheel"): installed and run in $((SECONDS - start)) s"
  same_results "the wheel for $tag" "$expected" "$got"
done

start=$SECONDS
older_wheel=$(ls "$root"/dist/mvl-*-cp311-cp311-*.whl)
got=$(run_on_older_glibc "$older_wheel" | tail -n 1)
echo "$(basename "$older_wheel") on Debian 11: installed and run in $((SECONDS - start)) s"
same_results "the wheel for cp311 on Debian 11" "$expected" "$got"
