#!/bin/bash
# The runs of the transition study (docs/validation/multicanonical.md, 5.9):
# type (1, 3) at N = 10 ... 20 and type (2, 0) at N = 12 ... 32, each a whole
# user's run stopped after a wall-clock budget, all started at once on a
# machine of 15 cores. MPI ranks advance in step after every sweep, so each
# needs a core of its own. In the study the first 28 minutes had 20 processes
# on the 15 cores, and there the N = 16 run with the heat kernel (4 ranks)
# made only 27 trajectories per second per walker, against 126 of a lone
# chain; the three long MPI runs were then stopped and started again as
# below, on a core each (15 processes and threads from then on). A run that
# fails is reported and the runs after it in its line still go.
#
#     bash examples/transition_runs.sh build/transition
#     .venv/bin/python examples/transition_study.py build/transition
#
# Type (1, 3) at N = 24 was run afterwards, ten ranks on ten cores, with
# trajectories of a fixed length, so that no rank waits for another's longer
# one after each sweep; type (2, 0) at N = 40 ran beside it on two cores (the
# other three busy with builds and tests):
#
#     bash examples/transition_runs.sh build/transition N24
#
# Its interval reaches -3.8: at -3.74 a chain from the identity may stay in
# the phase of small Tr D^2, and W then covers that phase only.
#
# A run stopped by its budget is not reproducible from its seed alone; its file
# records the production sweeps it made, and bench/muca_target.py --sweeps K
# with the same options and seed repeats it. Runs of other studies copied into
# the folder (the N = 16 runs of 5.8) enter the analysis too.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?the folder of the runs}"
mkdir -p "$out" && cd "$out"
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1
python="$here/.venv/bin/python"
target="$here/bench/muca_target.py"
fixed_lengths=(--sampler hmc --trajectory-steps 5 --integrator omelyan --measure-every 20)
hmc=("${fixed_lengths[@]}" --random-lengths)
mpi=(mpiexec --bind-to none)
if [ "$(id -u)" = 0 ]; then mpi+=(--allow-run-as-root); fi

one() {  # one run: its label, then the runner's options
    local label="$1"
    shift
    "$@" --label "$label" -o "$label.h5" > "$label.json" 2> "$label.err" ||
        echo "$label failed (exit $?); see $label.err" >&2
}

if [ "${2:-}" = N24 ]; then
    one t20_N40_identity "$python" "$target" --workers 2 --walkers 2 --type 2 0 --dim 40 --interval -3.0 -2.6 \
        --budget 2700 "${hmc[@]}" --seed 2040 &
    one t13_N24_identity "${mpi[@]}" -n 10 "$python" "$target" --mpi --workers 1 --walkers 10 --type 1 3 --dim 24 \
        --interval -3.8 -3.55 --budget 6300 "${fixed_lengths[@]}" --seed 2402
    wait
    exit
fi

one t13_N20_identity_hk "${mpi[@]}" -n 3 "$python" "$target" --mpi --workers 1 --walkers 3 --type 1 3 --dim 20 \
    --interval -3.8 -3.55 --budget 3300 "${hmc[@]}" --heat-kernel-t 0.03 10 12 --seed 2001 &
one t13_N20_random "${mpi[@]}" -n 2 "$python" "$target" --mpi --workers 1 --walkers 2 --type 1 3 --dim 20 \
    --interval -3.8 -3.55 --budget 3300 "${hmc[@]}" --start random --seed 2002 &
(
    one t13_N18_identity "$python" "$target" --workers 2 --walkers 2 --type 1 3 --dim 18 --interval -3.8 -3.55 \
        --budget 2400 "${hmc[@]}" --seed 1801
    one t13_N14_identity "$python" "$target" --workers 2 --walkers 2 --type 1 3 --dim 14 --interval -3.8 -3.55 \
        --budget 1100 "${hmc[@]}" --seed 1401
    one t13_N12_identity "$python" "$target" --workers 2 --walkers 2 --type 1 3 --dim 12 --interval -3.8 -3.55 \
        --budget 900 "${hmc[@]}" --seed 1201
) &
(
    for dim in 20 24 32; do
        budget=$((dim == 20 ? 900 : dim == 24 ? 1200 : 2400))
        one "t20_N${dim}_identity" "$python" "$target" --workers 2 --walkers 2 --type 2 0 --dim "$dim" \
            --interval -3.0 -2.6 --budget "$budget" "${hmc[@]}" --seed "20$dim"
    done
) &
(
    one t13_N16_identity_hk "${mpi[@]}" -n 4 "$python" "$target" --mpi --workers 1 --walkers 4 --type 1 3 \
        --dim 16 --interval -3.8 -3.55 --budget 1400 "${hmc[@]}" --heat-kernel-t 0.03 10 12 --seed 29
    for dim in 10 8; do
        one "t13_N${dim}_identity" "$python" "$target" --workers 1 --walkers 2 --type 1 3 --dim "$dim" \
            --interval -3.8 -3.55 --budget 900 "${hmc[@]}" --seed "${dim}01"
    done
    for dim in 16 12; do
        one "t20_N${dim}_identity" "$python" "$target" --workers 1 --walkers 2 --type 2 0 --dim "$dim" \
            --interval -3.0 -2.6 --budget 420 "${hmc[@]}" --seed "20$dim"
    done
    for dim in 10 12; do
        one "t13_N${dim}_identity_b" "$python" "$target" --workers 1 --walkers 2 --type 1 3 --dim "$dim" \
            --interval -3.8 -3.55 --budget 900 "${hmc[@]}" --seed "${dim}02"
    done
) &
wait
