#!/usr/bin/env bash
# Fails, naming the file and the include, when a source file under src/
# includes a header from a folder above its own. The folders from lowest to
# highest; the run context header is the one header any layer may read, since
# it is the blackboard every stage reads and writes. The headers under
# platform/internal/ are the platform layer's own: no file outside
# src/platform/ includes them. Then the lowest layer's own rule: only
# src/platform/ touches files (check-file-access.sh).
set -u
src=${1:-$(dirname "$0")/../src}
layers=(platform model params signal processing/templates processing/states processing/tracking interpretation umax app)
exception="app/knowledge_base.h"

rank_of() {
  local path=$1 i
  for ((i = ${#layers[@]} - 1; i >= 0; i--)); do
    case "$path" in "${layers[$i]}"/*) echo "$i"; return ;; esac
  done
  echo -1
}

status=0
while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  own=$(rank_of "$rel")
  if [ "$own" -lt 0 ]; then
    echo "$rel: not in any layer folder"
    status=1
    continue
  fi
  while IFS= read -r inc; do
    [ "$inc" = "$exception" ] && continue
    case "$inc" in
      platform/internal/*)
        case "$rel" in
          platform/*) ;;
          *) echo "$rel includes \"$inc\", which only src/platform may include"; status=1 ;;
        esac
        continue ;;
    esac
    r=$(rank_of "$inc")
    [ "$r" -lt 0 ] && continue
    if [ "$r" -gt "$own" ]; then
      echo "$rel includes \"$inc\" from a higher layer (${layers[$r]} above ${layers[$own]})"
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
if [ "$status" -eq 0 ]; then echo "layering: every include stays in its own layer or below"; fi
"$(dirname "$0")/check-file-access.sh" "$src" || status=1
exit "$status"
