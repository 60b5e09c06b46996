#!/usr/bin/env bash
# The source build needs no root: a user without it, on a machine whose own
# GSL, OpenBLAS, LAPACK and Armadillo are hidden, runs scripts/setup.sh with a
# private prefix named by CMAKE_PREFIX_PATH. It must build and install mvl
# without calling apt-get or sudo (both are replaced by traps on PATH), and the
# result runs the smoke set bit-identically to the source build.
#
# The prefix is made as such a user could make one here: Debian's packages of
# the libraries, downloaded and unpacked into a folder (apt-get download,
# dpkg -x). Their libraries carry no run paths of their own, so, as an
# environment module would, LD_LIBRARY_PATH names the prefix's library folder
# for OpenBLAS's own dependency, the Fortran runtime.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/tests/install/common.sh"
can_isolate "the source build against a private prefix" || exit 0

make_work_folder
packages=(libarmadillo-dev libgsl-dev libgsl27 libgslcblas0 libopenblas-dev libopenblas-pthread-dev
  libopenblas0-pthread libgfortran5 libquadmath0)
mkdir -p "$work/debs" "$work/prefix" "$work/src"
(cd "$work/debs" && { apt-get download -q "${packages[@]}" >/dev/null 2>&1 \
  || { apt-get update -qq && apt-get download -q "${packages[@]}" >/dev/null; }; })
for deb in "$work"/debs/*.deb; do dpkg -x "$deb" "$work/prefix"; done
git -C "$root" ls-files -z --cached --others --exclude-standard | (cd "$root" && tar --null -T - -cf -) | tar -xf - -C "$work/src"
cp "$root/tests/install/smoke.py" "$work/"
expected=$("$root/.venv/bin/python" "$root/tests/install/smoke.py" "$work/source-run")
py=$(python_prefix)

start=$SECONDS
got=$(bash "$root/tests/install/isolated.sh" "$work" "$py" bash -c '
  set -euo pipefail
  cd "$1"
  libdir="$1/prefix/usr/lib/$(gcc -dumpmachine)"
  mkdir traps
  for tool in apt-get sudo; do
    printf "#!/bin/sh\necho \"\$0 \$*\" >>%s/privileged-calls\nexit 1\n" "$1" >"traps/$tool"
    chmod +x "traps/$tool"
  done
  PATH="$1/traps:$2/bin:$PATH" CMAKE_PREFIX_PATH="$1/prefix/usr" LD_LIBRARY_PATH="$libdir" \
    bash src/scripts/setup.sh >&2
  if [ -e privileged-calls ]; then
    echo "FAILED: the set-up called for privileges although the libraries were found:" >&2
    cat privileged-calls >&2
    exit 1
  fi
  for module in src/.venv/lib/python3.10/site-packages/_mvl.*.so src/.venv/lib/python3.10/site-packages/mvl/_engine.*.so; do
    readelf -d "$module" | grep -q "RUNPATH.*$libdir" || { echo "FAILED: $module has no run path to $libdir" >&2; exit 1; }
  done
  LD_LIBRARY_PATH="$libdir" src/.venv/bin/python smoke.py run
' check "$work" "$py" | tail -n 1)
echo "built and run from source against the private prefix in $((SECONDS - start)) s"
same_results "the build against a private prefix" "$expected" "$got"
