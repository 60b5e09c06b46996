#!/usr/bin/env bash
# Runs a command as an unprivileged user (nobody) in a private mount namespace
# where the system's copies of GSL, OpenBLAS, BLAS, LAPACK, Armadillo and the
# Fortran runtime are hidden: every library and header file of their Debian
# packages is covered by an empty file, so neither the loader nor a compiler
# can use them. Nothing outside the namespace changes.
#
# The environment is emptied but for OpenBLAS's own settings (OPENBLAS_*,
# OMP_NUM_THREADS), which choose its kernels and threads and so the last bits
# of its results: the command sees the BLAS configuration of the caller, as
# the installs it is compared with do.
#
# Usage (as root): isolated.sh WORKDIR PYTHON_PREFIX COMMAND...
#   WORKDIR        a folder the command may write, handed to nobody
#   PYTHON_PREFIX  the CPython installation the command's venv is made from;
#                  kept reachable when it lies under a folder nobody cannot enter
set -euo pipefail
work=$1 python_prefix=$2
shift 2
mapfile -t blas_settings < <(env | grep -E '^(OPENBLAS_[A-Z0-9_]*|OMP_NUM_THREADS)=' || true)

read -r -d '' inside <<'INSIDE' || true
set -euo pipefail
work=$1 python_prefix=$2 settings=$3
shift 3
blas_settings=("${@:1:settings}")
shift "$settings"
empty=$(mktemp)
for pkg in libgsl27 libgsl-dev libgslcblas0 libopenblas0-pthread libopenblas-pthread-dev libopenblas-dev \
           libopenblas0 liblapack3 liblapack-dev libblas3 libblas-dev libarmadillo-dev libarmadillo11 \
           libgfortran5 libquadmath0; do
  dpkg -L "$pkg" 2>/dev/null || true
done | grep -E '^/usr/(lib|include)/' | sort -u | while read -r file; do
  if [ -f "$file" ] && [ ! -L "$file" ]; then mount --bind "$empty" "$file"; fi
done

# A pyenv Python under /root: show nobody that one folder and nothing else of /root.
if [[ "$python_prefix" == /root/* ]]; then
  stash=$(mktemp -d)
  mount --bind "$python_prefix" "$stash"
  mount -t tmpfs -o mode=755 tmpfs /root
  mkdir -p "$python_prefix"
  mount --bind "$stash" "$python_prefix"
fi

exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i HOME="$work/home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "${blas_settings[@]}" "$@"
INSIDE

chown -R nobody:nogroup "$work"
exec unshare --mount --propagation private bash -c "$inside" isolated "$work" "$python_prefix" \
  "${#blas_settings[@]}" "${blas_settings[@]}" "$@" </dev/null
