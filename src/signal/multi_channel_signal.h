// The shared signal representations: channels of double samples, a closed
// sample interval, and a peak candidate.
#pragma once

#include <cstdint>
#include <vector>

// One std::vector<double> per channel, in the order of the recording's
// selected channels. All channels of one signal are expected to have the same
// length; the routines that depend on it check it.
using MultiChannelSignal = std::vector<std::vector<double>>;

// A closed range of sample indices. Any routine handed an empty interval
// throws EmptyIntervalEx before reading anything.
struct Interval {
    std::int32_t first = 0;
    std::int32_t last = -1;
    bool empty = true;
};

// One peak candidate of the peak search.
struct Peak {
    std::int32_t channel = 0;
    double magnitude = 0.0;
    std::int32_t sample = 0;
    bool positive = true;  // the signed sample value was >= 0.0
};
