# Sourced by check_wheel.sh after scripts/wheel.sh: the source build with
# GCC, as scripts/setup.sh makes it, but linked to the wheels' OpenBLAS
# (scipy-openblas32) and GSL. Prints its smoke digests. A wheel must give
# these bit for bit: between the wheels and this build only the compiler
# (zig's clang with LLVM's C++ runtime, against GCC 12 with libstdc++) and the
# glibc the modules were linked against differ. Against the source build on
# Debian's OpenBLAS the LAPACK routines differ too (see docs/install.md).
reference_digests() {
  source "$root/scripts/wheel/toolchain.sh" >&2
  source "$root/scripts/wheel/dependencies.sh" >&2
  local raw="$root/build/wheel-raw/gcc-reference"
  rm -rf "$raw"
  "$root/.venv/bin/python" -m pip wheel -q --disable-pip-version-check --no-deps --no-build-isolation -w "$raw" \
    --config-settings=build-dir="$root/build/wheel-gcc-reference" \
    --config-settings=cmake.define.CMAKE_CXX_FLAGS="-include $prefix_h" \
    --config-settings=cmake.define.OPENBLAS_LIBRARY="$openblas" \
    --config-settings=cmake.define.GSL_ROOT_DIR="$deps" \
    --config-settings=cmake.define.ARMADILLO_INCLUDE_DIR="$deps/include" \
    "$root" >&2
  "$root/.venv/bin/python" -m pip install -q --disable-pip-version-check --no-deps --target "$raw/site" "$raw"/mvl-*.whl >&2
  PYTHONPATH="$raw/site" LD_LIBRARY_PATH="$(dirname "$openblas")" \
    "$root/.venv/bin/python" "$root/tests/install/smoke.py" "$work/reference-run"
}
