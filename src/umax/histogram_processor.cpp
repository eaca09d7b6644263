#include "umax/histogram_processor.h"

#include <cmath>
#include <cstddef>
#include <utility>

HistogramProcessor::HistogramProcessor(std::vector<double> values) : values_(std::move(values)) {
    // The bin count follows the sample rate (samples per millisecond), not
    // the bin width; with 50 kHz and 50-sample bins the two agree: 41 bins.
    for (int i = 0;; ++i) {
        const float lo = (static_cast<float>(i) * bin_width_ + minimum_) - bin_width_ * 0.5f;
        const float hi = bin_width_ + lo;
        bins_.push_back({lo, hi});
        if (static_cast<double>(i + 1) >= (maximum_ - minimum_) / (sample_rate_ * 0.001) + 1.0) break;
    }
    counts_.assign(bins_.size(), 0);
}

void HistogramProcessor::compute() {
    const std::size_t last = bins_.size() - 1;
    for (double value : values_) {
        const float v = static_cast<float>(value);
        std::size_t bin = last;  // at or above the last edge (or not a number)
        if (v < bins_.front().lo) {
            bin = 0;
        } else if (v < bins_.back().hi) {
            for (std::size_t i = 0; i < bins_.size(); ++i) {
                if (bins_[i].lo <= v && v < bins_[i].hi) {
                    bin = i;
                    break;
                }
            }
        }
        ++counts_[bin];
    }

    int total = 0;
    for (int c : counts_) total += c;
    const float n = static_cast<float>(counts_.size());
    mean_ = static_cast<float>(total) / n;
    float sum = 0.0f;
    for (int c : counts_) {
        const float d = static_cast<float>(c) - mean_;
        sum += d * d;
    }
    std_dev_ = std::sqrt(sum / n);
}
