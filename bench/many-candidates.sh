#!/usr/bin/env bash
# Timed runs of the program with a large "IDSes__.dat": the cases where utility
# maximization once took minutes. Usage:
#   bench/many-candidates.sh BUILD [LIMIT_SECONDS] [CASE...]
# BUILD is a build folder (its bin/ombrel and bin/ombrel-recwriter are used);
# each run is stopped after LIMIT_SECONDS (default 600). CASE is one of
# units20000x12, lines1e6x8, adjacent400000 (default: all three). Each run
# uses a 4-channel 10 s synthetic recording and the example parameters; the
# script prints "case wall_s status" per run. The target is under 10 s for
# the first two in a release build.
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD [LIMIT_SECONDS] [CASE...]" >&2
    exit 2
fi
build=$(realpath "$1")
limit=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))
cases=("$@")
if [ ${#cases[@]} -eq 0 ]; then cases=(units20000x12 lines1e6x8 adjacent400000); fi

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bin/ombrel-recwriter" synthetic "$work/rec.raw" --channels 4 --seconds 10 > /dev/null
"$here/select-channels.sh" "$here/../examples/params.xml" 4 "$work/params.xml"

# One candidate per line: unit, -, time at 50 kHz, -, -, amplitude ratio,
# correlation, probability. The recording spans 500000 samples at 50 kHz.
write_ids() {  # <case> <file>
    case "$1" in
        units20000x12)  # 20000 units, 12 candidates each, spread over the recording
            awk 'BEGIN { srand(1); for (u = 1; u <= 20000; ++u) for (k = 0; k < 12; ++k)
                 printf "%d 0 %d 0 0 0.5 0.7 %.3f\n", u, int(rand() * 500000), 0.55 + 0.45 * rand() }' > "$2" ;;
        lines1e6x8)  # 10^6 candidates over 8 units
            awk 'BEGIN { srand(2); for (i = 0; i < 1000000; ++i)
                 printf "%d 0 %d 0 0 0.5 0.7 %.3f\n", 1 + i % 8, int(rand() * 500000), 0.55 + 0.45 * rand() }' > "$2" ;;
        adjacent400000)  # one unit, a candidate at every sample of the first 8 s
            awk 'BEGIN { for (t = 0; t < 400000; ++t) printf "1 0 %d 0 0 0.5 0.7 0.9\n", t }' > "$2" ;;
        *) echo "unknown case $1" >&2; exit 2 ;;
    esac
}

for c in "${cases[@]}"; do
    d="$work/$c"
    mkdir -p "$d"
    cp "$work/params.xml" "$d/params.xml"
    write_ids "$c" "$d/IDSes__.dat"
    start=$(date +%s.%N)
    status=0
    (cd "$d" && timeout "$limit" "$build/bin/ombrel" params.xml "$work/rec.raw" > out.txt 2>&1) || status=$?
    end=$(date +%s.%N)
    printf "%s %.1f %d\n" "$c" "$(echo "$end - $start" | bc)" "$status"
done
