#!/bin/bash
# Writes the example parameters with the first <channels> channels of the
# recording selected (the example itself selects four):
#
#   bench/select-channels.sh <example parameter file> <channels> <output>
set -eu
awk -v n="$2" '{
    if ($0 ~ /<no_channels>/) sub(/<no_channels>[0-9]+</, "<no_channels>" n "<");
    else if (match($0, /<channel_[0-9]+>/)) {
        c = substr($0, RSTART + 9, RLENGTH - 10) + 0;
        if (c < 16) sub(/>[01]</, (c < n ? ">1<" : ">0<"));
    }
    print
}' "$1" > "$3"
