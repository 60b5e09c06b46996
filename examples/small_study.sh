#!/usr/bin/env bash
# A small study through the command line: type (1, 0) with N = 8 and g4 = 1,
# one tuned chain for each of eight couplings g2 from 1 down to -4, across the
# jump of Tr D^2 at strongly negative g2, each sweep followed by a sweep of
# eigenvalue moves (without them the chains near the jump stick on one level
# of Tr D^2 and keep the spectrum on one side). Prints each chain's summary and a
# table of all of them, the spectral dimension, spacing ratio and moments of two
# of them, and writes one HDF5 file per chain and PNG plots into
# the output directory (first argument; default build/study). Takes about two
# minutes on two cores.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${PYTHON:-$root/.venv/bin/python}
out=${1:-$root/build/study}
mkdir -p "$out"

files=()
seed=2025
for g2 in -4 -3.5 -3 -2.5 -2 -1 0 1; do
  file="$out/type1-0_N8_g2=$g2.h5"
  echo "== g2 = $g2"
  "$python" -m mvl run --type 1 0 -N 8 --g2 "$g2" --g4 1 \
    --thermalization 2000 --tune --tune-interval 20 --eigenvalue-sweeps 1 \
    --sweeps 100000 --measure-every 20 --spectra --seed "$seed" -o "$file"
  files+=("$file")
  seed=$((seed + 1))
done

echo
echo "== type (1, 0), N = 8, g4 = 1: observables with errors (Gamma method; chi by jackknife)"
"$python" -m mvl table "${files[@]}"
echo
"$python" -m mvl plot "${files[@]}" -O trace_d2 -O trace_d4 -O susceptibility --out-dir "$out/plots"
echo
echo "== spectral observables of the chains beside the jump (g2 = -4 and -2.5): moments, <r~>, d_s plateau"
"$python" -m mvl spectral "$out/type1-0_N8_g2=-4.h5" "$out/type1-0_N8_g2=-2.5.h5" --out-dir "$out/spectral"
