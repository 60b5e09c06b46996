# Sourced by scripts/wheel.sh with $root set: the cross toolchain of the
# wheels, in build/wheel-tools. Sets
#   tools        the tool venv (ziglang, scipy-openblas32)
#   openblas     scipy-openblas32's library
#   prefix_h     the header that renames BLAS calls to its prefixed names
#   cc cxx ar ranlib  zig's compilers and archivers as commands CMake and
#                configure can run
# zig compiles against the glibc 2.28 it carries (its stubs have the symbol
# versions of that release) for the baseline x86_64 processor, as GCC's
# default target here does, and links LLVM's C++ runtime statically, so the
# modules need no libstdc++ nor GLIBCXX symbol. Its linker has no
# --exclude-libs, which the modules' version scripts make redundant (they
# export PyInit_* alone): the wrapper drops it.
target=x86_64-linux-gnu.2.28
tools="$root/build/wheel-tools"
if ! "$tools/bin/python" -m pip install -q --disable-pip-version-check -r "$root/scripts/wheel/requirements.txt" \
     >/dev/null 2>&1; then
  rm -rf "$tools"
  "$root/.venv/bin/python" -m venv "$tools"
  "$tools/bin/python" -m pip install -q --disable-pip-version-check -r "$root/scripts/wheel/requirements.txt"
fi
zig=$("$tools/bin/python" -c 'import pathlib, ziglang; print(pathlib.Path(ziglang.__file__).parent / "zig")')
openblas=$("$tools/bin/python" -c \
  'import pathlib, scipy_openblas32; print(pathlib.Path(scipy_openblas32.__file__).parent / "lib" / "libscipy_openblas.so")')
zig_version=$("$zig" version)
openblas_version=$("$tools/bin/python" -c 'import importlib.metadata as m; print(m.version("scipy-openblas32"))')

mkdir -p "$tools/wrappers"
prefix_h="$tools/wrappers/blas_prefix.h"
bash "$root/scripts/wheel/blas_prefix_header.sh" "$openblas" "$prefix_h"
for language in cc c++; do
  cat >"$tools/wrappers/zig-$language" <<WRAPPER
#!/usr/bin/env bash
args=()
for arg in "\$@"; do [ "\$arg" = "-Wl,--exclude-libs,ALL" ] || args+=("\$arg"); done
exec "$zig" $language -target $target -mcpu=baseline "\${args[@]}"
WRAPPER
done
for tool in ar ranlib; do
  printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" "$tool" >"$tools/wrappers/zig-$tool"
done
chmod +x "$tools"/wrappers/zig-*
cc="$tools/wrappers/zig-cc" cxx="$tools/wrappers/zig-c++" ar="$tools/wrappers/zig-ar" ranlib="$tools/wrappers/zig-ranlib"
