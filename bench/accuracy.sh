#!/bin/bash
# Accuracy of the whole program on synthetic recordings from the
# test-recording writer: per unit sensitivity, precision, rate of agreement
# (TP / (TP + FN + FP)) and the overlapping firings found, missed units and
# false trains, and per set of recordings the units found, the median rate of
# agreement over the units whose action potential peaks at least 10 times
# above the noise, the median sensitivity and precision of the units found
# and the share of overlapping firings found.
#
#   bench/accuracy.sh [-q] <build> [--set KEY=VALUE]...
#
# <build> is a build folder holding bin/ombrel, bin/ombrel-recwriter and
# tests/fixtures/ombrel_accuracy (cmake --build <build> --target
# ombrel_accuracy). The parameters are the example's (examples/params.xml of
# that build's source tree) with the --set values replaced. -q prints only
# each set's summary line (and any recording the program did not finish).
# The example parameters were tuned on seeds 1-8; the held-out seeds 11-18
# measure them. Two sets are closer to the recordings the program was
# designed for: four units firing at 8-15 Hz, once at the writer's default
# amplitudes (20 dB) and once at the design's scale (potentials of 20-300 uV
# over 2-5 uV of noise at 6553.6 counts per mV); each has its tuning seeds
# (1-8) apart from its reporting seeds (11-18).
set -eu -o pipefail
quiet=0
if [ "${1:-}" = "-q" ]; then quiet=1; shift; fi
if [ $# -lt 1 ]; then
    echo "Usage: $0 [-q] <build> [--set KEY=VALUE]..." >&2
    exit 2
fi
build=$(realpath "$1")
shift
report="$build/tests/fixtures/ombrel_accuracy"
if [ ! -x "$report" ]; then
    echo "$0: $report not built (cmake --build $1 --target ombrel_accuracy)" >&2
    exit 2
fi

status=0
run_set() {  # <title> <options...>
    local title=$1
    shift
    echo "== $title"
    if [ "$quiet" = 1 ]; then
        # Keep the lines of recordings the program did not finish.
        "$report" "$@" | awk '/^case/ { c = $0 } /FAILED/ { print c; print } /^ALL/ { print }' || status=1
    else
        "$report" "$@" || status=1
    fi
}

tuning="--seed 1 --seed 2 --seed 3 --seed 4 --seed 5 --seed 6 --seed 7 --seed 8"
held_out="--seed 11 --seed 12 --seed 13 --seed 14 --seed 15 --seed 16 --seed 17 --seed 18"
run_set "tuning seeds: 4 channels, 20 s, 6 units, 20 dB" $tuning "$@"
run_set "held-out seeds: 4 channels, 20 s, 6 units, 20 dB" $held_out "$@"
run_set "held-out seeds: 4 channels, 20 s, 6 units, 10 dB" --snr-db 10 $held_out "$@"
run_set "held-out seeds: 4 channels, 20 s, 6 units, 30 dB" --snr-db 30 $held_out "$@"
run_set "held-out seeds: 4 channels, 20 s, 8 units, ramp 0.5, similar pair" --units 8 --ramp 0.5 --similar-pair $held_out "$@"
design_like="--units 4 --rates 8:15"
run_set "tuning seeds: 4 channels, 20 s, 4 units at 8-15 Hz, 20 dB" $design_like $tuning "$@"
run_set "held-out seeds: 4 channels, 20 s, 4 units at 8-15 Hz, 20 dB" $design_like $held_out "$@"
run_set "tuning seeds: 4 channels, 20 s, 4 units at 8-15 Hz, design scale" $design_like --design-scale $tuning "$@"
run_set "held-out seeds: 4 channels, 20 s, 4 units at 8-15 Hz, design scale" $design_like --design-scale $held_out "$@"
run_set "held-out seeds: 16 channels, 60 s, 15 units, 20 dB" --channels 16 --seconds 60 --units 15 --seed 11 --seed 12 "$@"
run_set "held-out seeds: 16 channels, 60 s, 15 units, ramp 0.5, similar pair" --channels 16 --seconds 60 --units 15 --ramp 0.5 --similar-pair --seed 13 "$@"
exit $status
