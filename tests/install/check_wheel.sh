#!/usr/bin/env bash
# The self-contained wheel needs nothing from the system: built by
# scripts/wheel.sh, installed by nobody into a fresh venv with the system's
# GSL, OpenBLAS, LAPACK, Armadillo and Fortran runtime hidden, it runs the
# smoke set with results bit-identical to the source build, and its modules
# resolve only to the wheel's own libraries and the system's base.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/install/common.sh"
can_isolate "the wheel check" || exit 0

start=$SECONDS
bash "$root/scripts/wheel.sh"
echo "wheel built in $((SECONDS - start)) s"
make_work_folder
cp "$root"/dist/mvl-*.whl "$root/tests/install/smoke.py" "$root/tests/install/linked_libraries.py" "$work/"
expected=$("$root/.venv/bin/python" "$root/tests/install/smoke.py" "$work/source-run")
py=$(python_prefix)

got=$(bash "$root/tests/install/isolated.sh" "$work" "$py" bash -c '
  set -euo pipefail
  cd "$1"
  "$2/bin/python3.10" -m venv venv
  venv/bin/python -m pip install -q --disable-pip-version-check mvl-*.whl >&2
  venv/bin/python linked_libraries.py --within venv >&2
  venv/bin/python smoke.py run
' check "$work" "$py" | tail -n 1)
same_results "the wheel" "$expected" "$got"
