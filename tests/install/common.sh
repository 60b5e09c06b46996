# Shared by the install checks: whether the machine lets them isolate
# themselves, and the results of the source build they are compared with.
# Sourced with $root set to the checkout.

# Hiding the system's libraries takes a mount namespace and switching to an
# unprivileged user takes root: without them the check cannot prove anything,
# so it says it was skipped instead of passing.
can_isolate() {
  local check=$1
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v setpriv >/dev/null \
     || ! unshare --mount true 2>/dev/null; then
    echo "SKIPPED: $check needs root and mount namespaces (to hide the system's libraries and run as nobody); not run"
    return 1
  fi
}

# The CPython the project's venv was made from: the checks make theirs from it.
python_prefix() {
  "$root/.venv/bin/python" -c 'import sys; print(sys.base_prefix)'
}

# A work folder that nobody may use, removed when the check ends.
make_work_folder() {
  work=$(mktemp -d /tmp/mvl-install-check.XXXXXX)
  chmod 755 "$work"
  mkdir -p "$work/home"
  trap 'rm -rf "$work"' EXIT
}

# Compares the smoke set's digests of an install with those of the source build.
same_results() {
  local what=$1 expected=$2 got=$3
  if [ "$expected" != "$got" ]; then
    echo "FAILED: $what gives other results than the source build"
    echo "  source build: $expected"
    echo "  $what: $got"
    return 1
  fi
  echo "bit-identical to the source build: $got"
}
