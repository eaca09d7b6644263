#!/bin/bash
# Byte-for-byte comparison of two builds of the program on the same
# recordings: the program's output files and an exact dump of what the run
# computed (tests/fixtures/ombrel_dump: the 50 kHz recording, every segment,
# the templates, the trail versions, the records, detections and tracks).
#
#   bench/compare-builds.sh <before source> <before build> <after source> <after build> <recording>[@<channels>]...
#
# Both builds run with one parameter file, the "after" source's example
# parameters ("rec.raw@16" selects the recording's first 16 channels instead
# of the example's four), so that comments that differ between the trees'
# examples do not show as differences in the parameter records.
#
# Where a build prints "Success!" (before or after its outputs are written)
# is reported on a line of its own and left out of the comparison of the
# standard output: it says when the run announced its success, not what it
# computed.
#
# The dump program of the "before" build is compiled here from the "after"
# source's dump files against the "before" build's library, so an older tree
# needs none of its own. Prints one line per recording and item (every name
# that either run left in its folder, those starting with '.' included; a
# name only one run left is a difference), and ends with status 0 only when
# everything is identical.
set -u
if [ $# -lt 5 ]; then
    echo "Usage: $0 <before source> <before build> <after source> <after build> <recording>..." >&2
    exit 2
fi
before_src=$(realpath "$1"); before_build=$(realpath "$2")
after_src=$(realpath "$3"); after_build=$(realpath "$4")
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build_dump() {  # <source> <build> <output>
    g++ -std=c++20 -O2 -ffp-contract=off -fno-fast-math -I"$1/src" -I"$after_src/tests" \
        "$after_src/tests/fixtures/ombrel_dump.cpp" "$after_src/tests/support/run_dump.cpp" \
        "$2/libombrel_core.a" -lxerces-c -lfftw3 -o "$3"
}
build_dump "$before_src" "$before_build" "$work/dump_before" || exit 1
build_dump "$after_src" "$after_build" "$work/dump_after" || exit 1

status=0
for arg in "$@"; do
    channels=4
    rec=$arg
    case $arg in *@*) rec=${arg%@*}; channels=${arg##*@} ;; esac
    rec=$(realpath "$rec")
    name=$(basename "$rec")@$channels
    for side in before after; do
        build_var=${side}_build
        src_var=${side}_src
        d="$work/$side/$name"
        mkdir -p "$d/run" "$d/dump"
        ln -s "$rec" "$d/$(basename "$rec")"
        "$after_src/bench/select-channels.sh" "$after_src/examples/params.xml" "$channels" "$d/run/params.xml"
        cp "$d/run/params.xml" "$d/dump/params.xml"
        (cd "$d/run" && "${!build_var}/bin/ombrel" params.xml "../$(basename "$rec")" > stdout.txt 2> stderr.txt)
        echo $? > "$d/run/status.txt"
        # Lines that name the program's folder or time the run differ by
        # build and by load; everything else must match.
        grep -v -E 'Duration|_path:|EXE path|Utility path|ValidationInfo|argument 0' "$d/run/stdout.txt" \
            > "$d/stdout.all"
        success=$(grep -n -x -F 'Success!' "$d/stdout.all" | cut -d: -f1 | paste -s -d,)
        echo "${success:-none}" > "$d/success.txt"
        grep -v -x -F 'Success!' "$d/stdout.all" > "$d/run/stdout.filtered"
        rm "$d/run/stdout.txt" "$d/stdout.all"
        (cd "$d/dump" && "$work/dump_$side" run.dump params.xml "../$(basename "$rec")" > /dev/null 2>&1)
    done
    # Every name either run left, those starting with '.' included: a file
    # that only one side has is a difference too.
    while IFS= read -r -d '' f; do
        before_file="$work/before/$name/run/$f"
        after_file="$work/after/$name/run/$f"
        if [ ! -e "$after_file" ] && [ ! -L "$after_file" ]; then
            echo "$name: $f only in the before run"; status=1
        elif [ ! -e "$before_file" ] && [ ! -L "$before_file" ]; then
            echo "$name: $f only in the after run"; status=1
        elif cmp -s "$before_file" "$after_file"; then
            echo "$name: $f identical ($(stat -c %s "$after_file") bytes)"
        else
            echo "$name: $f DIFFERS"; status=1
        fi
    done < <(for side in before after; do
                 find "$work/$side/$name/run" -mindepth 1 -maxdepth 1 -printf '%P\0'
             done | sort -z -u)
    echo "$name: \"Success!\" on stdout line $(cat "$work/before/$name/success.txt") before," \
        "line $(cat "$work/after/$name/success.txt") after (other lines filtered as above; not compared)"
    if [ ! -s "$work/after/$name/dump/run.dump" ]; then
        echo "$name: no dump written"; status=1
    elif cmp -s "$work/before/$name/dump/run.dump" "$work/after/$name/dump/run.dump"; then
        echo "$name: dump identical ($(wc -l < "$work/after/$name/dump/run.dump") lines)"
    else
        echo "$name: dump DIFFERS"; status=1
        diff "$work/before/$name/dump/run.dump" "$work/after/$name/dump/run.dump" | head -20
    fi
done
exit $status
