#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html and checks it: warnings
# are errors, every cross-reference must resolve (-n), every tutorial in
# docs/tutorials/ is executed in a Jupyter kernel of the venv, and the examples
# in the package's docstrings run as doctests. Uses the .venv that
# scripts/setup.sh made (VENV=/path/to/venv for another one, which must have
# the project and requirements-docs.txt installed).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
venv=${VENV:-$root/.venv}
python="$venv/bin/python"
export PATH="$venv/bin:$PATH"

# The tutorials name the kernel "python3": install it into the venv itself, so
# that it runs the venv's interpreter whatever other kernels the machine has.
"$python" -m ipykernel install --sys-prefix --name python3 --display-name "Python 3 (mvl)" >/dev/null

echo "docs: doctests of the installed package's docstrings"
(cd docs && "$python" -m pytest -q -p no:cacheprovider --doctest-modules --pyargs mvl)

echo "docs: building the site (tutorials executed)"
rm -rf docs/_build/html docs/api/generated
"$python" -m sphinx -b html -W --keep-going -n -q docs docs/_build/html
echo "docs: docs/_build/html/index.html"
