#!/usr/bin/env bash
# Sets the machine up and runs the main job: a typical simulation script.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
exec .venv/bin/python examples/typical_run.py
