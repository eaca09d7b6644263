// First-order recursive high-pass filter for 20 kHz recordings: removes the
// slow baseline drift channel by channel and keeps lengths and timing.
//
// In: the selected channels. Out: get_filtered_data(), the same channels and
// lengths, y[0] = 0.8674 x[0] and y[i] = 0.8674 (x[i] - x[i-1]) + 0.7347 y[i-1].
#pragma once

#include "signal/multi_channel_signal.h"

class HighPassFilter {
public:
    // Filters x; throws LengthMismatchEx when its channels differ in length.
    // An input without samples gives a result without channels.
    explicit HighPassFilter(const MultiChannelSignal& x);
    virtual ~HighPassFilter() = default;

    MultiChannelSignal get_filtered_data() const { return filtered_; }

    MultiChannelSignal filtered_;
};
