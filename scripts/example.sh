#!/usr/bin/env bash
# Builds Ombrel, writes a synthetic surface EMG recording (4 channels, 20 s,
# 6 motor units, with its true firing times) into example/, puts the example
# parameter file beside it, runs the program there and prints what it found:
# each motor-unit train of the firing-times file with its firing count, span
# and mean rate, beside the true units the writer put in.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
# Only what this script runs: the program, the validation utility and the
# recording writer. scripts/test.sh builds the rest.
cmake --build build -j "$(nproc)" --target ombrel Quillcheck ombrel-recwriter

rm -rf example
mkdir example
build/bin/ombrel-recwriter synthetic example/synthetic.raw
cp examples/params.xml example/
# The parameter file may name a DTD that sits beside it.
for dtd in examples/*.dtd; do
  if [ -e "$dtd" ]; then cp "$dtd" example/; fi
done

echo
echo "Running in example/: ombrel params.xml synthetic.raw"
status=0
(cd example && ../build/bin/ombrel params.xml synthetic.raw) || status=$?
echo
echo "ombrel ended with status $status. Files in example/:"
ls -l example
# A status from a signal (128 and up) is a crash; anything else is the
# program's own answer.
if [ "$status" -ge 128 ]; then exit "$status"; fi

# The firing-times file: 29-byte little-endian records; bytes 1-4 the train
# number, 9-12 the firing time in samples at 50 kHz.
atim=example/synthetic.1.atim
if [ -f "$atim" ]; then
  echo
  echo "Motor units in $atim (times in seconds, from the 50 kHz samples):"
  od -An -v -w29 -t u1 "$atim" | awk '
    { k = $1 + 256 * ($2 + 256 * ($3 + 256 * $4))
      t = $9 + 256 * ($10 + 256 * ($11 + 256 * $12))
      if (!(k in n)) { first[k] = t; order[++trains] = k }
      n[k]++; last[k] = t; firings++ }
    END {
      for (i = 1; i <= trains; i++) {
        k = order[i]; span = (last[k] - first[k]) / 50000
        rate = span > 0 ? (n[k] - 1) / span : 0
        printf "  train %d: %d firings from %.3f s to %.3f s, mean rate %.1f Hz\n", k, n[k],
               first[k] / 50000, last[k] / 50000, rate
      }
      printf "  %d trains, %d firings\n", trains, firings
    }'
  awk '!/^#/ { n[$1]++; all++ } END { printf "The recording holds %d true units with %d firings in all (example/synthetic_firings.txt).\n", length(n), all }' \
    example/synthetic_firings.txt
fi
