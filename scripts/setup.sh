#!/usr/bin/env bash
# Prepares a machine for building: a CPython 3.10 virtual environment in .venv
# with the Python dependencies, the C++ libraries (Armadillo, GSL, OpenBLAS),
# and the project itself installed into the venv. With --tests, also the tools
# of the test suite (GoogleTest, Google Benchmark, Open MPI).
#
# Libraries that CMake already finds (on the system, under CMAKE_PREFIX_PATH,
# in an active conda environment, through `spack load` or environment modules)
# are used as they are: then nothing is installed system-wide, no apt-get and
# no sudo, and a user who is not root can run this. Only what is missing is
# installed from Debian's packages, where apt-get and the rights for it exist.
# Safe to run again; it only does what is missing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

with_tests=0
[ "${1:-}" = "--tests" ] && with_tests=1

library_packages=(build-essential pkg-config libarmadillo-dev libopenblas-dev liblapack-dev libgsl-dev)
test_packages=(googletest libgtest-dev libbenchmark-dev openmpi-bin libopenmpi-dev)

missing_debian_packages() {
  command -v dpkg-query >/dev/null 2>&1 || return 0
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || echo "$pkg"
  done
}

# Installs Debian packages when this machine has apt-get and the right to use
# it (root, or sudo that asks no password); says what to do otherwise.
install_debian_packages() {
  local what=$1; shift
  local privilege=()
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "setup: $what missing and this is not a Debian system: install $* or their equivalents (see docs/install.md)" >&2
    return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      privilege=(sudo)
    else
      echo "setup: $what missing, and installing Debian packages needs root: ask for $*, or build them into a prefix of your own and set CMAKE_PREFIX_PATH (see docs/install.md)" >&2
      return 1
    fi
  fi
  echo "setup: installing Debian packages: $*"
  "${privilege[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${privilege[@]}" apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# The extension targets CPython 3.10: take the newest 3.10 that pyenv has, else
# a python3.10 on PATH; a candidate counts only if it runs and is 3.10 (pyenv's
# shims exist on PATH even for versions that are not selected).
is_python310() {
  [ -x "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' >/dev/null 2>&1
}
find_python310() {
  local candidates=()
  if command -v pyenv >/dev/null 2>&1; then
    local versions
    versions=$(ls -d "$(pyenv root)"/versions/3.10.* 2>/dev/null | sort -V -r || true)
    for dir in $versions; do candidates+=("$dir/bin/python3.10"); done
  fi
  candidates+=("$(command -v python3.10 || true)")
  for py in "${candidates[@]}"; do
    if is_python310 "$py"; then
      echo "$py"
      return 0
    fi
  done
  echo "setup: no CPython 3.10 found (pyenv or python3.10 on PATH)" >&2
  return 1
}

venv="$root/.venv"
if ! is_python310 "$venv/bin/python"; then
  rm -rf "$venv"
  py310=$(find_python310)
  echo "setup: creating .venv from $py310"
  "$py310" -m venv "$venv"
fi

"$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade "pip>=24"
"$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
export PATH="$venv/bin:$PATH"  # the venv's cmake and ninja

# Configuring the core alone tells whether the compiler and libraries are
# found, and CMake's message says what is missing and which package brings it.
libraries_found() {
  cmake -S . -B build/probe -G Ninja -DMVL_BUILD_PYTHON=OFF >build/probe.log 2>&1
}
mkdir -p build
if ! libraries_found; then
  mapfile -t missing < <(missing_debian_packages "${library_packages[@]}")
  if ((${#missing[@]})) && install_debian_packages "the C++ libraries are" "${missing[@]}" && libraries_found; then
    :
  else
    cat build/probe.log >&2
    exit 1
  fi
fi
if ((with_tests)); then
  mapfile -t missing < <(missing_debian_packages "${test_packages[@]}")
  if ((${#missing[@]})); then
    install_debian_packages "the test tools are" "${missing[@]}"
  fi
fi

# Build without isolation so the pinned build tools above are the ones used,
# and keep the build tree between runs so a re-install only recompiles changes.
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
  --config-settings=build-dir=build/wheel .
