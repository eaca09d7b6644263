#!/bin/bash
# Timed runs of the whole program on synthetic recordings: wall time, CPU
# time (user + system: on a shared machine the figure to compare), peak
# memory, minor page faults and each stage's time (from the program's own
# trace lines), as medians over repeated runs, and the exit statuses seen.
# The stage times are wall-clock differences between trace lines.
#
#   bench/timed-run.sh [-r <repetitions>] [-g] <build> [<other build>]
#
# With two builds (e.g. one before a change and one after), each
# repetition runs both, in alternating order, on the same recording, so
# that a loaded machine slows both alike; the last column gives the first
# build's median over the second's. The recordings (written by the first
# build's test-recording writer) are 20 s x 4 channels (the example's four
# selected) and 60 s x 16 channels, 15 units, writer seed 2 (all 16
# selected), on which the example parameters take the run through utility
# maximization to status 0 with trains written (the writer's default seed
# ends at train seeding). The parameters are the example's, from the source
# tree of this script.
# With -g (the growth check) the recordings are instead 30 s, 60 s and
# 120 s x 16 channels, 15 units, seed 2, and the last lines give each
# build's exponent of CPU time growth, log(cpu(2T) / cpu(T)) / log 2, from
# 30 to 60 s and from 60 to 120 s: 1 is linear in the duration.
#
# The Google Benchmark programs (bench/*.cpp; configure with
# -DOMBREL_BENCHMARKS=ON) measure the single routines.
set -eu
reps=3
growth=0
while [ $# -gt 0 ]; do
    case "$1" in
        -r) reps=$2; shift 2 ;;
        -g) growth=1; shift ;;
        *) break ;;
    esac
done
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "Usage: $0 [-r <repetitions>] [-g] <build> [<other build>]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
builds=()
for b in "$@"; do builds+=("$(realpath "$b")"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

writer="${builds[0]}/bin/ombrel-recwriter"
if [ $growth -eq 1 ]; then
    cases=()
    for s in 30 60 120; do
        "$writer" synthetic "$work/r16_$s.raw" --channels 16 --seconds $s --units 15 --seed 2 > /dev/null
        cases+=("r16_$s p16 ${s}s_x_16ch")
    done
else
    "$writer" synthetic "$work/r4.raw" --channels 4 --seconds 20 > /dev/null
    "$writer" synthetic "$work/r16.raw" --channels 16 --seconds 60 --units 15 --seed 2 > /dev/null
    cases=("r4 p4 20s_x_4ch" "r16 p16 60s_x_16ch")
fi
"$here/select-channels.sh" "$here/../examples/params.xml" 4 "$work/p4.xml"
"$here/select-channels.sh" "$here/../examples/params.xml" 16 "$work/p16.xml"

# One run: prints "wall_s cpu_s peak_MB minor_faults load_s segments_s
# calib_s main_s interp_s umax_s status". interp_s is signal interpretation, from the end
# of the main pass to the end of the correlations step; umax_s is the time
# after that step to the end of the process: utility maximization and the
# writing of the output files. (The anchor generator's construction in the
# calibration pass counts in calib_s.)
run_once() {  # <build> <recording> <parameters>
    local d="$work/run"
    rm -rf "$d"; mkdir -p "$d"; cp "$3" "$d/params.xml"
    local status=0
    (cd "$d" && /usr/bin/time -f "%e %M %R %U %S" -o time.txt "$1/bin/ombrel" params.xml "$2" > out.txt 2>&1) ||
        status=$?
    # Trace lines end with "Duration So Far: m:s.mmm"; a stage's time is the
    # difference from the line before it.
    awk '
        function secs(s,   p) { split(s, p, ":"); return p[1] * 60 + p[2] }
        /Ending function LoadData::/ { load = secs(stamp($0)) }
        /Ending function GetSegments::/ { seg = secs(stamp($0)) }
        /Ending function AcceptanceRegionEvaluator::/ { cal = secs(stamp($0)) }
        /Ending function FrontEnd::/ { main = secs(stamp($0)) }
        /Starting function FrontEnd::/ { main_start = secs(stamp($0)) }
        /Ending function GetCorrelations::/ { corr = secs(stamp($0)) }
        function stamp(line,   m) { m = line; sub(/.*Duration So Far: /, "", m); sub(/\*+.*/, "", m); return m }
        END {
            if (corr < main) corr = main
            printf "%.3f %.3f %.3f %.3f %.3f %.3f", load, seg - load, cal - seg, main - main_start, corr - main, corr
        }
    ' "$d/out.txt" > "$d/stages.txt"
    # A non-zero exit status adds a line before the figures.
    read -r wall kb faults user sys < <(tail -n 1 "$d/time.txt")
    local cpu
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    read -r load seg cal main interp corr < "$d/stages.txt"
    umax=$(awk -v w="$wall" -v c="$corr" 'BEGIN { printf "%.3f", (c > 0 ? w - c : 0) }')
    echo "$wall $cpu $((kb / 1024)) $faults $load $seg $cal $main $interp $umax $status"
}

declare -A cpu_median
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for case in "${cases[@]}"; do
    set -- $case
    rec="$work/$1.raw"; par="$work/$2.xml"; label=$3
    : > "$work/results"
    for ((k = 0; k < reps; k++)); do
        order=$(seq 0 $((${#builds[@]} - 1)))
        if [ $((k % 2)) -eq 1 ]; then order=$(echo "$order" | sort -rn); fi
        for i in $order; do echo "$i $(run_once "${builds[$i]}" "$rec" "$par")" >> "$work/results"; done
    done
    echo "== $label: medians of $reps runs"
    printf "%-12s" "measure"
    for i in "${!builds[@]}"; do printf "%14s" "build $((i + 1))"; done
    [ ${#builds[@]} -eq 2 ] && printf "%12s" "1 / 2"
    echo
    col=2
    for name in wall_s cpu_s peak_MB faults load_s segments_s calib_s main_s interp_s umax_s; do
        printf "%-12s" "$name"
        vals=()
        for i in "${!builds[@]}"; do
            v=$(awk -v i="$i" -v c="$col" '$1 == i { print $c }' "$work/results" | median)
            vals+=("$v")
            printf "%14s" "$v"
        done
        if [ ${#builds[@]} -eq 2 ]; then
            awk -v a="${vals[0]}" -v b="${vals[1]}" 'BEGIN { if (b > 0) printf "%12.2f", a / b; else printf "%12s", "-" }'
        fi
        echo
        [ "$name" = cpu_s ] && for i in "${!builds[@]}"; do cpu_median["$label $i"]=${vals[$i]}; done
        col=$((col + 1))
    done
    # The exit statuses of all runs, each distinct one once.
    printf "%-12s" "status"
    for i in "${!builds[@]}"; do
        printf "%14s" "$(awk -v i="$i" -v c="$col" '$1 == i { print $c }' "$work/results" | sort -u | paste -sd, -)"
    done
    echo
done
if [ $growth -eq 1 ]; then
    echo "== growth of CPU time (exponent: 1 is linear in the duration)"
    for i in "${!builds[@]}"; do
        awk -v a="${cpu_median["30s_x_16ch $i"]}" -v b="${cpu_median["60s_x_16ch $i"]}" \
            -v c="${cpu_median["120s_x_16ch $i"]}" -v n="build $((i + 1))" 'BEGIN {
            e1 = (a > 0 && b > 0) ? log(b / a) / log(2) : 0
            e2 = (b > 0 && c > 0) ? log(c / b) / log(2) : 0
            printf "%-12s 30->60 s: %.2f   60->120 s: %.2f (ratio %.2f)\n", n, e1, e2, (b > 0 ? c / b : 0)
        }'
    done
fi
for i in "${!builds[@]}"; do echo "build $((i + 1)): ${builds[$i]}"; done
