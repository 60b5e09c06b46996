#!/usr/bin/env bash
# Prepares a machine for building and testing: Debian packages, a CPython 3.10
# virtual environment in .venv with the Python dependencies, and the project
# itself installed into it. Safe to run again; it only does what is missing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

debian_packages=(
  build-essential pkg-config
  libarmadillo-dev libopenblas-dev liblapack-dev libgsl-dev
  googletest libgtest-dev libbenchmark-dev
  openmpi-bin libopenmpi-dev
)
missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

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
# Build without isolation so the pinned build tools above are the ones used,
# and keep the build tree between runs so a re-install only recompiles changes.
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
  --config-settings=build-dir=build/wheel .
