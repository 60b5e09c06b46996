#!/usr/bin/env bash
# Builds into dist/ one self-contained wheel of mvl for each CPython from 3.10
# to 3.13 that pyenv has (or $MVL_WHEEL_PYTHONS names, as a list of
# interpreters). Each is tagged manylinux_2_28 or lower and installs with one
# `pip install` on any x86_64 Linux with glibc 2.28 or later (RHEL 8 and its
# rebuilds, Ubuntu 20.04, Debian 10 and everything newer), with no system
# package:
#   - compiled by zig's clang (PyPI's ziglang) against glibc 2.28's symbols,
#     with LLVM's C++ runtime linked in (scripts/wheel/toolchain.sh);
#   - GSL compiled from Debian's source with the same toolchain and linked
#     statically, Armadillo as headers (scripts/wheel/dependencies.sh);
#   - BLAS and LAPACK from scipy-openblas32, which auditwheel copies into the
#     wheel (mvl.libs/), as SciPy's wheels do.
# Each wheel's modules are compiled from the same source for their
# interpreter: pybind11's guard in each names that interpreter's minor version
# and refuses every other one.
#
# After building, every ELF file in each wheel is checked against the
# manylinux_2_28 policy (tests/install/symbol_versions.py).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

[ -x .venv/bin/python ] || bash scripts/setup.sh
export PATH="$root/.venv/bin:$PATH"  # auditwheel's patchelf
source scripts/wheel/toolchain.sh
source scripts/wheel/dependencies.sh
source scripts/wheel/interpreters.sh

mkdir -p dist
rm -f dist/mvl-*.whl
for python in $(interpreters); do
  [ -x "$python" ] || continue
  tag=$(interpreter_tag "$python")
  start=$SECONDS
  venv="build/wheel-venvs/$tag"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r scripts/wheel/build-requirements.txt
  raw="build/wheel-raw/$tag"
  rm -rf "$raw"
  CC="$cc" CXX="$cxx" "$venv/bin/python" -m pip wheel -q --disable-pip-version-check --no-deps \
    --no-build-isolation -w "$raw" \
    --config-settings=build-dir="build/wheel-zig/$tag" \
    --config-settings=cmake.define.CMAKE_AR="$ar" \
    --config-settings=cmake.define.CMAKE_RANLIB="$ranlib" \
    --config-settings=cmake.define.CMAKE_CXX_FLAGS="-include $prefix_h" \
    --config-settings=cmake.define.OPENBLAS_LIBRARY="$openblas" \
    --config-settings=cmake.define.GSL_ROOT_DIR="$deps" \
    --config-settings=cmake.define.ARMADILLO_INCLUDE_DIR="$deps/include" \
    .
  # The modules find scipy-openblas32 by name alone (CMake keeps no run path into
  # the checkout): auditwheel looks for it where LD_LIBRARY_PATH says.
  LD_LIBRARY_PATH="$(dirname "$openblas")" auditwheel repair -w dist --plat manylinux_2_28_x86_64 "$raw"/mvl-*.whl \
    >/dev/null
  wheel=$(ls dist/mvl-*-"$tag"-"$tag"-*.whl)
  auditwheel show "$wheel" | sed -n '/consistent with/,/^$/p' | tr '\n' ' '
  echo
  .venv/bin/python tests/install/symbol_versions.py "$wheel"
  echo "wheel: $(basename "$wheel"): $(du -k "$wheel" | cut -f1) kB, built in $((SECONDS - start)) s"
done
ls dist/mvl-*.whl >/dev/null
