/*
 * Filters each channel in one pass and stores the outputs in filtered_, in the input's channel
 * order.
 */
#include "signal/high_pass_filter.h"

#include "platform/memory.h"
#include "signal/multichannel_routines.h"

HighPassFilter::HighPassFilter(const MultiChannelSignal& x) {
    const int n = sample_count(x);
    // Without samples, filtered_ is left without channels.
    if (n == 0) return;
    filtered_.reserve(x.size());
    for (const std::vector<double>& channel : x) {
        std::vector<double> y;
        platform::reserve_advised(y, static_cast<std::size_t>(n));
        // Treats the sample before channel[0] as 0, so x[0] = 10 gives y[0] = 8.674.
        double previous = 0.8674 * channel[0];
        y.push_back(previous);
        for (int i = 1; i < n; ++i) {
            previous = 0.8674 * (channel[i] - channel[i - 1]) + 0.7347 * previous;
            y.push_back(previous);
        }
        filtered_.push_back(std::move(y));
    }
}
