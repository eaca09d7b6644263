// Cuts a unit's time-ordered candidate firings into blocks about five
// expected inter-pulse intervals (times the unit's weight) long, so that the
// maximum-likelihood search works on one short stretch at a time.
//
// In: the candidate firings (time-keyed, `expected_ipi` already set) and the
// weight (`rate`).
// Out: `blocks` holds the blocks in time order. The first candidate always
// opens the first block; a later candidate of certainty 0.0 or less enters
// no block; an empty block is kept when a candidate jumps past a boundary
// while the current block is empty; a map with a single candidate gives no
// block at all.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "model/detection.h"

class Partitioner {
public:
    // Does the whole work. `firings` and `blocks` are borrowed.
    Partitioner(std::multimap<int, Detection>* firings, std::vector<std::vector<Detection>>* blocks, double rate);
    virtual ~Partitioner();

    // The last sample of the grid block that holds `t0`, walking the grid
    // from sample 0 in steps of `length` (one sample per step while the
    // length is below one). -1 for a t0 below 0. A negative (or NaN) length
    // counts as 0 so that the walk always advances.
    static std::int64_t first_block_end(std::int32_t t0, double length);

    double rate_;
    std::multimap<int, Detection>* firings_;         // borrowed
    std::vector<std::vector<Detection>>* blocks_;    // borrowed: the caller's blocks
    // Kept in 64 bits: a boundary walked past the last 32-bit sample then
    // still compares correctly instead of overflowing.
    std::int64_t block_end_ = -1;
    std::vector<Detection> current_;
};
