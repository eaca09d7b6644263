#include "signal/high_pass_filter.h"

#include "signal/multichannel_routines.h"

HighPassFilter::HighPassFilter(const MultiChannelSignal& x) {
    const int n = sample_count(x);
    if (n == 0) return;
    filtered_.reserve(x.size());
    for (const std::vector<double>& channel : x) {
        std::vector<double> y(n);
        y[0] = 0.8674 * channel[0];
        for (int i = 1; i < n; ++i) y[i] = 0.8674 * (channel[i] - channel[i - 1]) + 0.7347 * y[i - 1];
        filtered_.push_back(std::move(y));
    }
}
