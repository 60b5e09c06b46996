#!/usr/bin/env bash
# Sets the machine up and runs the main job: a typical simulation script, then
# a small study through the command line that writes HDF5 results and plots.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
.venv/bin/python examples/typical_run.py
echo
exec bash examples/small_study.sh "${1:-build/study}"
