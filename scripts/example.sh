#!/usr/bin/env bash
# Builds Ombrel, writes a synthetic surface EMG recording (4 channels, 20 s,
# 6 motor units, with its true firing times) into example/, puts the example
# parameter file beside it and runs the program there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"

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
