#!/usr/bin/env bash
# The source distribution builds where the libraries are: `python -m build
# --sdist` makes it, a fresh venv of CPython 3.10 installs it with pip (which
# builds it in isolation, with scikit-build-core and pybind11 from the
# registry) against the system's GSL, OpenBLAS and Armadillo, and the result
# runs the smoke set bit-identically to the source build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/install/common.sh"

make_work_folder
tools="$root/build/wheel-tools"
[ -x "$tools/bin/python" ] || "$root/.venv/bin/python" -m venv "$tools"
"$tools/bin/python" -m pip install -q --disable-pip-version-check -r "$root/scripts/wheel/requirements.txt"
start=$SECONDS
"$tools/bin/python" -m build --sdist -o "$work/sdist" "$root" >/dev/null
sdist=$(ls "$work"/sdist/mvl-*.tar.gz)
echo "$(basename "$sdist"): $(du -k "$sdist" | cut -f1) kB"
expected=$("$root/.venv/bin/python" "$root/tests/install/smoke.py" "$work/source-run")
"$(python_prefix)/bin/python3.10" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$sdist"
got=$(cd "$work" && venv/bin/python "$root/tests/install/smoke.py" "$work/run" | tail -n 1)
echo "built from the sdist and run in $((SECONDS - start)) s"
same_results "the build from the sdist" "$expected" "$got"
