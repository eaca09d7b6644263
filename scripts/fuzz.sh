#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for SECONDS
# (default 60) on a small corpus written by the test-recording writer;
# pipeline_parameters_fuzz, whose every input is a whole run of the program,
# runs for PIPELINE_SECONDS (default SECONDS), each run limited to
# RUN_LIMIT seconds (default 60). Findings are left in
# build-fuzz/findings/<target>/. Not part of the tests.
#   scripts/fuzz.sh [SECONDS [PIPELINE_SECONDS [RUN_LIMIT]]]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
pipeline_seconds=${2:-$seconds}
run_limit=${3:-60}
scripts/install-deps.sh
for p in clang libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq clang libclang-rt-14-dev
    break
  fi
done
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Release -DOMBREL_FUZZ=ON -DOMBREL_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)"

corpus=$PWD/build-fuzz/corpus
rm -rf "$corpus"
mkdir -p "$corpus"/raw_reader_fuzz "$corpus"/hpf_reader_fuzz "$corpus"/parameter_file_fuzz "$corpus"/text_files_fuzz \
  "$corpus"/pipeline_parameters_fuzz
for ch in 1 3; do
  build-fuzz/bin/ombrel-recwriter synthetic "$corpus/raw_reader_fuzz/r$ch.raw" --channels $ch --seconds 0.2 --units 2 >/dev/null
  build-fuzz/bin/ombrel-recwriter synthetic "$corpus/hpf_reader_fuzz/h$ch.hpf" --format hpf --channels $ch --seconds 0.2 --units 2 >/dev/null
done
rm -f "$corpus"/*/*_firings.txt
cp examples/params.xml "$corpus/parameter_file_fuzz/"
# thresholds, a NUL byte, then candidates
printf '1 0.5\n2 0.75\n\0001 1 1000 1 0 0.9 0.8 0.9\n2 1 2000 1 0 0.9 0.7 0.8\n' > "$corpus/text_files_fuzz/both"
# Records of a key index and a little-endian value: the example values as
# they stand, and half_span (key 11) 0 with int_extra (key 31) 1000.
: > "$corpus/pipeline_parameters_fuzz/example"
printf '\013\000\000\000\000\037\350\003\000\000' > "$corpus/pipeline_parameters_fuzz/two_keys"

status=0
for target in build-fuzz/bin/*_fuzz; do
  name=$(basename "$target")
  findings=$PWD/build-fuzz/findings/$name
  mkdir -p "$findings"
  # The text files' seed is short, and libFuzzer grows inputs slowly from
  # it: without a length of its own the lines never near their 254-character
  # limit.
  lengths=()
  if [ "$name" = text_files_fuzz ]; then lengths=(-max_len=2048 -len_control=0); fi
  time=$seconds
  timeout=30
  if [ "$name" = pipeline_parameters_fuzz ]; then
    # Up to 8 keys a run; the target itself stops a run after RUN_LIMIT s.
    lengths=(-max_len=40 -len_control=0)
    time=$pipeline_seconds
    timeout=$((run_limit + 60))
  fi
  echo "== $name, $time s"
  if ! OMBREL_FUZZ_RUN_LIMIT=$run_limit "$target" -max_total_time="$time" -rss_limit_mb=4096 -timeout=$timeout \
      -artifact_prefix="$findings/" "${lengths[@]}" "$corpus/$name" 2>"$findings/log.txt"; then
    status=1
    echo "   finding: see $findings"
  fi
  grep -E '^Done|SUMMARY' "$findings/log.txt" | sed 's/^/   /'
done
exit $status
