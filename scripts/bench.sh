#!/usr/bin/env bash
# Builds and runs the benchmarks, then prints each fast path beside the
# reference it replaces, measured in the same run, with their ratio.
# OpenBLAS is kept to one thread so both sides see the same machine.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh --tests  # Google Benchmark comes with the test tools
export PATH="$root/.venv/bin:$PATH"
cmake -S . -B build/bench -G Ninja -DMVL_BUILD_PYTHON=OFF -DMVL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
OPENBLAS_NUM_THREADS=1 build/bench/bench/mvl_bench --benchmark_out=build/bench/results.json \
  --benchmark_out_format=json "$@"
.venv/bin/python bench/ratios.py build/bench/results.json
