#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for SECONDS
# (default 60) on a small corpus written by the test-recording writer.
# Findings are left in build-fuzz/findings/<target>/. Not part of the tests.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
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
mkdir -p "$corpus"/raw_reader_fuzz "$corpus"/hpf_reader_fuzz "$corpus"/parameter_file_fuzz "$corpus"/text_files_fuzz
for ch in 1 3; do
  build-fuzz/bin/ombrel-recwriter synthetic "$corpus/raw_reader_fuzz/r$ch.raw" --channels $ch --seconds 0.2 --units 2 >/dev/null
  build-fuzz/bin/ombrel-recwriter synthetic "$corpus/hpf_reader_fuzz/h$ch.hpf" --format hpf --channels $ch --seconds 0.2 --units 2 >/dev/null
done
rm -f "$corpus"/*/*_firings.txt
cp examples/params.xml "$corpus/parameter_file_fuzz/"
# thresholds, a NUL byte, then candidates
printf '1 0.5\n2 0.75\n\0001 1 1000 1 0 0.9 0.8 0.9\n2 1 2000 1 0 0.9 0.7 0.8\n' > "$corpus/text_files_fuzz/both"

status=0
for target in build-fuzz/bin/*_fuzz; do
  name=$(basename "$target")
  findings=$PWD/build-fuzz/findings/$name
  mkdir -p "$findings"
  echo "== $name, $seconds s"
  # The text files' seed is short, and libFuzzer grows inputs slowly from
  # it: without a length of its own the lines never near their 254-character
  # limit.
  lengths=()
  if [ "$name" = text_files_fuzz ]; then lengths=(-max_len=2048 -len_control=0); fi
  if ! "$target" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=30 -artifact_prefix="$findings/" \
      "${lengths[@]}" "$corpus/$name" 2>"$findings/log.txt"; then
    status=1
    echo "   finding: see $findings"
  fi
  grep -E '^Done|SUMMARY' "$findings/log.txt" | sed 's/^/   /'
done
exit $status
