#!/usr/bin/env bash
# The layer check on a small tree: an include of a higher layer's header and
# an include of the platform layer's internal headers from outside
# src/platform/ are named with their files, while the platform's own
# includes of them and includes of its public headers pass; the tree without
# the planted includes passes.
set -u
check=${1:-$(dirname "$0")/../../scripts/check-layers.sh}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/platform/internal" "$tree/model" "$tree/app"

printf '#pragma once\n' > "$tree/platform/internal/removal_list.h"
printf '#pragma once\n' > "$tree/platform/files.h"
printf '#include "platform/internal/removal_list.h"\n#include "platform/files.h"\n' > "$tree/platform/commit.cpp"
printf '#include "platform/files.h"\n#include "model/console.h"\n' > "$tree/app/driver.cpp"
printf '#pragma once\n' > "$tree/model/console.h"
printf '#include "model/console.h"\n#include "platform/internal/removal_list.h"\n' > "$tree/model/reach_in.cpp"
printf '#include "app/driver.h"\n' > "$tree/model/reach_up.cpp"

status=0
out=$("$check" "$tree" 2>&1)
code=$?
expected='model/reach_in.cpp includes "platform/internal/removal_list.h", which only src/platform may include
model/reach_up.cpp includes "app/driver.h" from a higher layer (app above model)'
if [ "$code" -ne 1 ] || [ "$(printf '%s\n' "$out" | grep -v '^file access:')" != "$expected" ]; then
  echo "planted tree: status $code, output:"
  printf '%s\n' "$out"
  status=1
fi

rm "$tree/model/reach_in.cpp" "$tree/model/reach_up.cpp"
out=$("$check" "$tree" 2>&1)
code=$?
if [ "$code" -ne 0 ]; then
  echo "clean tree: status $code, output:"
  printf '%s\n' "$out"
  status=1
fi
[ "$status" -eq 0 ] && echo "layer check: planted includes named, clean tree passes"
exit "$status"
