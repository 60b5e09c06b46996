#!/usr/bin/env bash
# Builds a self-contained wheel of mvl into dist/: auditwheel copies every
# library the extension modules need that a Linux system does not bring by
# itself (GSL, OpenBLAS with
# its LAPACK, the Fortran runtime) into the wheel, under mvl.libs/, with the
# modules' search paths pointed there. The result installs with one
# `pip install dist/mvl-*.whl` on any x86_64 Linux whose glibc is at least the
# one its manylinux tag names, with no system package.
#
# Builds with the .venv that scripts/setup.sh prepares (made first if absent),
# in the same build folder, so after the set-up only the packing is left.
#
# The tag is manylinux_2_35 on Debian 12: the libraries it bundles are
# Debian's, built against glibc 2.36 (GSL calls hypot@GLIBC_2.35, OpenBLAS and
# the Fortran runtime the pthread functions of 2.34), and GCC 12's C++ runtime
# needs GLIBCXX_3.4.30. Linking that runtime statically does not help: it
# brings arc4random@GLIBC_2.36. A lower tag takes all of them built against
# an older glibc, as a manylinux_2_28 build container does.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

[ -x .venv/bin/python ] || bash scripts/setup.sh
export PATH="$root/.venv/bin:$PATH"

raw=build/wheel-raw
rm -rf "$raw"
.venv/bin/python -m pip wheel -q --disable-pip-version-check --no-deps --no-build-isolation -w "$raw" \
  --config-settings=build-dir=build/wheel .
wheel=$(ls "$raw"/mvl-*.whl)

# auditwheel names the lowest manylinux policy whose symbol versions and
# libraries the modules and everything they load stay within.
.venv/bin/auditwheel show "$wheel"
mkdir -p dist
rm -f dist/mvl-*.whl
.venv/bin/auditwheel repair -w dist "$wheel"
ls -l dist/mvl-*.whl
