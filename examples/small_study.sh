#!/usr/bin/env bash
# A small study through the command line: the jump of Tr D^2 of type (1, 0)
# at N = 8, g4 = 1, by replica exchange. Fifteen rungs over g2 = -3.9 ... -2.5
# exchange configurations after every sweep (each sweep followed by a sweep
# of eigenvalue moves), on both cores; the rungs are combined by reweighting
# into Tr D^2/N^2 and chi = var(Tr D^2)/N^2 as curves over g2, with the
# maximum of chi and its error. Then the spectral observables (moments,
# spacing ratio, spectral dimension) of the rungs at the two ends of the
# ladder, on either side of the jump. Writes the tempering file and PNG plots
# into the output directory (first argument; default build/study). Takes
# about half a minute on two idle cores.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${PYTHON:-$root/.venv/bin/python}
out=${1:-$root/build/study}
mkdir -p "$out"

echo "== type (1, 0), N = 8, g4 = 1: replica exchange over 15 rungs across the jump"
"$python" -m mvl temper --type 1 0 -N 8 --g2-range -3.9 -2.5 15 --g4 1 \
  --thermalization 2000 --sweeps 30000 --measure-every 5 --spectra --seed 2025 --workers 2 \
  -o "$out/temper.h5" --out-dir "$out/plots"
echo
echo "== spectral observables of the rungs beside the jump (g2 = -3.9 and -2.5): moments, <r~>, d_s plateau"
"$python" -m mvl spectral "$out/temper.h5" --g2 -3.9 -2.5 --out-dir "$out/spectral"
