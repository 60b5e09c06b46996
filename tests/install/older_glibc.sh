# Sourced by check_wheel.sh: one wheel on a system older than this one. A
# Debian 11 (bullseye, glibc 2.31) root made by debootstrap from Debian's
# mirror, with CPython 3.11 built inside it from Debian's source package
# (python3.11 of bookworm, its upstream tarball), kept in a cache outside the
# checkout so that later runs on the machine reuse it (first build: about
# 40 s for the root and 2 minutes for CPython on 2 cores).
#
# run_on_older_glibc WHEEL prints the smoke digests that the wheel gives there,
# installed by nobody into a venv of that CPython from a folder of wheels
# (its dependencies are downloaded beforehand for CPython 3.11 on manylinux),
# inside a private mount namespace that gives the root its /proc and /dev.
source "$root/scripts/wheel/debian_mirror.sh"
older_root_python=3.11
older_root="${XDG_CACHE_HOME:-$HOME/.cache}/mvl-bullseye"

make_older_root() {
  [ -e "$older_root/complete" ] && return 0
  command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  rm -rf "$older_root" && mkdir -p "$older_root/apt/lists/partial" "$older_root/source"
  local start=$SECONDS log="$older_root/build.log"
  echo "older glibc: making a Debian 11 root and CPython $older_root_python in it (log: $log)"
  debootstrap --variant=minbase \
    --include=build-essential,zlib1g-dev,libffi-dev,libssl-dev,libbz2-dev,libsqlite3-dev,liblzma-dev \
    bullseye "$older_root/root" "$(debian_mirror)" >"$log" 2>&1 || { tail -n 20 "$log"; return 1; }
  echo "deb-src $(debian_mirror) bookworm main" >"$older_root/apt/sources.list"
  local apt_options=(-o "Dir::Etc::SourceList=$older_root/apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
                     -o "Dir::State::Lists=$older_root/apt/lists" -qq)
  apt-get "${apt_options[@]}" update
  (cd "$older_root/source" && apt-get "${apt_options[@]}" source --download-only "python$older_root_python" 2>/dev/null)
  mkdir -p "$older_root/root/build"
  tar -xzf "$older_root"/source/python"$older_root_python"_*.orig.tar.gz -C "$older_root/root/build"
  chroot "$older_root/root" /bin/bash -c "cd /build/Python-$older_root_python.* && ./configure --prefix=/opt/python \
    && make -j ${MVL_WHEEL_JOBS:-4} && make install" >>"$log" 2>&1 || { tail -n 20 "$log"; return 1; }
  rm -rf "$older_root/root/build" "$older_root/source" "$older_root/apt"
  touch "$older_root/complete"
  echo "older glibc: root and CPython made in $((SECONDS - start)) s"
}

run_on_older_glibc() {
  local wheel=$1 check="$older_root/root/check"
  make_older_root >&2
  rm -rf "$check" && mkdir -p "$check/wheels"
  cp "$wheel" "$root/tests/install/smoke.py" "$root/tests/install/linked_libraries.py" "$check/"
  "$root/.venv/bin/python" -m pip download -q --disable-pip-version-check --only-binary=:all: \
    --python-version "$older_root_python" --platform manylinux_2_28_x86_64 --platform manylinux_2_17_x86_64 \
    --platform manylinux2014_x86_64 -d "$check/wheels" "$wheel" >&2
  chown -R nobody:nogroup "$check"
  mapfile -t blas_settings < <(env | grep -E '^(OPENBLAS_[A-Z0-9_]*|OMP_NUM_THREADS)=' || true)
  unshare --mount --propagation private bash -c '
    set -euo pipefail
    older=$1; shift
    mount -t proc proc "$older/proc"
    mount --rbind /dev "$older/dev"
    exec chroot "$older" setpriv --reuid=nobody --regid=nogroup --clear-groups \
      env -i HOME=/check PATH=/usr/bin:/bin LANG=C.UTF-8 "$@" bash -c "
        set -euo pipefail
        cd /check
        ldd --version | sed -n 1p >&2  # sed reads it all: head would leave ldd a broken pipe
        /opt/python/bin/python3 -m venv venv
        venv/bin/python -m pip install -q --disable-pip-version-check --no-index --find-links wheels mvl-*.whl >&2
        venv/bin/python linked_libraries.py --within venv >&2
        venv/bin/python smoke.py run"
  ' older "$older_root/root" "${blas_settings[@]}" </dev/null
}
