# Sourced: `interpreters` lists the CPython interpreters the wheels are built
# for, one path a line: those that $MVL_WHEEL_PYTHONS names (separated by
# spaces), else the newest 3.10, 3.11, 3.12 and 3.13 that pyenv has.
# `interpreter_for TAG` prints the one of them for a wheel tag such as cp312.
interpreters() {
  if [ -n "${MVL_WHEEL_PYTHONS:-}" ]; then
    printf '%s\n' $MVL_WHEEL_PYTHONS
    return
  fi
  local pyenv_root minor
  pyenv_root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  for minor in 10 11 12 13; do
    ls -d "$pyenv_root"/versions/3.$minor.* 2>/dev/null | sort -V | tail -n 1 | sed "s|\$|/bin/python3.$minor|"
  done
}

interpreter_tag() {
  "$1" -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")'
}

interpreter_for() {
  local python
  for python in $(interpreters); do
    if [ -x "$python" ] && [ "$(interpreter_tag "$python")" = "$1" ]; then
      echo "$python"
      return 0
    fi
  done
  return 1
}
