# Sourced by scripts/wheel.sh after toolchain.sh: GSL compiled from Debian's
# source package with zig (static, position-independent, its BLAS calls
# renamed to scipy-openblas32's), and Armadillo's headers from Debian's
# package. Both are kept in a cache outside the checkout, keyed by the
# versions of GSL, zig and OpenBLAS, so later builds on the machine reuse them.
# Sets deps (the prefix: include/, lib/libgsl.a).
#
# Debian's package lists for sources are fetched into the cache too: the
# system's apt configuration is left as it is.
source "$root/scripts/wheel/debian_mirror.sh"
gsl_version=2.7.1+dfsg-5+deb12u1
cache="${XDG_CACHE_HOME:-$HOME/.cache}/mvl-wheel"
deps="$cache/deps-gsl-$gsl_version-zig-$zig_version-openblas-$openblas_version"
if [ ! -e "$deps/complete" ]; then
  rm -rf "$deps" && mkdir -p "$deps/apt/lists/partial" "$deps/src"
  echo "deb-src $(debian_mirror) bookworm main" >"$deps/apt/sources.list"
  apt_options=(-o "Dir::Etc::SourceList=$deps/apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
               -o "Dir::State::Lists=$deps/apt/lists" -qq)
  apt-get "${apt_options[@]}" update
  (cd "$deps/src" && apt-get "${apt_options[@]}" source --download-only "gsl=$gsl_version" 2>/dev/null \
    && dpkg-source -x "gsl_$gsl_version.dsc" gsl >/dev/null \
    && apt-get download -qq libarmadillo-dev 2>/dev/null && dpkg -x libarmadillo-dev_*.deb armadillo)
  mkdir -p "$deps/include"
  cp -r "$deps"/src/armadillo/usr/include/armadillo "$deps"/src/armadillo/usr/include/armadillo_bits "$deps/include/"
  # Debian's source comes without the manual (it is not free): build without doc/.
  log="$cache/gsl-build.log"
  echo "wheel: building GSL $gsl_version with zig $zig_version (log: $log)"
  if ! (cd "$deps/src/gsl" \
        && CC="$cc" AR="$ar" RANLIB="$ranlib" CFLAGS="-O2 -include $prefix_h" \
           ./configure --prefix="$deps" --disable-shared --enable-static --with-pic \
        && sed -i '/^SUBDIRS/ s/ doc\b//' Makefile \
        && make -j "${MVL_WHEEL_JOBS:-4}" && make install) >"$log" 2>&1; then
    tail -n 30 "$log"
    echo "wheel: building GSL failed (log: $log)" >&2
    exit 1
  fi
  rm -rf "$deps/src" "$deps/apt"
  touch "$deps/complete"
fi
