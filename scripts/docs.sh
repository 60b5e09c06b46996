#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html and checks it: warnings
# are errors, every cross-reference must resolve (-n), every tutorial in
# docs/tutorials/ is executed in a Jupyter kernel of the venv, and the examples
# in the package's docstrings run as doctests, and numpydoc validates every
# docstring of the API reference (the checks are listed in docs/conf.py).
#
# Uses the .venv that scripts/setup.sh prepares: made first if absent (as on a
# fresh clone), and the project re-installed into it, so that the site shows
# the docstrings of the source as it is (a few seconds: the build tree is
# kept). VENV=/path/to/venv uses another one as it is, which must have the
# project and requirements-docs.txt installed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
venv=${VENV:-$root/.venv}
python="$venv/bin/python"
export PATH="$venv/bin:$PATH"  # the venv's cmake and ninja, sphinx and jupyter
if [ -z "${VENV:-}" ]; then
  [ -x "$python" ] || bash scripts/setup.sh
  "$python" -m pip install -q --disable-pip-version-check --no-build-isolation \
    --config-settings=build-dir=build/wheel .
fi

# The tutorials name the kernel "python3": install it into the venv itself, so
# that it runs the venv's interpreter whatever other kernels the machine has.
"$python" -m ipykernel install --sys-prefix --name python3 --display-name "Python 3 (mvl)" >/dev/null

echo "docs: doctests of the installed package's docstrings"
(cd docs && "$python" -m pytest -q -p no:cacheprovider --doctest-modules --pyargs mvl)

echo "docs: building the site (tutorials executed)"
rm -rf docs/_build/html docs/api/generated
"$python" -m sphinx -b html -W --keep-going -n -q docs docs/_build/html
echo "docs: docs/_build/html/index.html"
