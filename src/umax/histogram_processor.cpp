#include "umax/histogram_processor.h"

#include <cmath>
#include <cstddef>
#include <utility>

HistogramProcessor::HistogramProcessor(std::vector<double> values) : values_(std::move(values)) {
    // The bin count follows from the sample rate (50 samples per ms), not from
    // the bin width; with the values here both give 41 bins.
    const double bin_count = static_cast<double>(maximum_ - minimum_) / (sample_rate_ * 0.001) + 1.0;
    for (int i = 0;; ++i) {
        const float lo = (static_cast<float>(i) * bin_width_ + minimum_) - bin_width_ * 0.5f;
        const float hi = bin_width_ + lo;
        bins_.push_back({lo, hi});
        if (static_cast<double>(i + 1) >= bin_count) break;
    }
    counts_.assign(bins_.size(), 0);
}

void HistogramProcessor::compute() {
    const std::size_t last = bins_.size() - 1;
    for (const double value : values_) {
        const float v = static_cast<float>(value);
        if (v < bins_[0].lo) {
            ++counts_[0];
        } else if (v < bins_[last].hi) {
            for (std::size_t b = 0; b <= last; ++b) {
                if (bins_[b].lo <= v && v < bins_[b].hi) {
                    ++counts_[b];
                    break;
                }
            }
        } else {
            ++counts_[last];  // at or above the last edge, or not a number
        }
    }
    int total = 0;
    for (const int c : counts_) total += c;
    const float n = static_cast<float>(counts_.size());
    mean_ = static_cast<float>(total) / n;
    // Each squared deviation is divided by the bin count before it is added.
    float sum = 0.0f;
    for (const int c : counts_) {
        const float d = static_cast<float>(c) - mean_;
        sum += d * d / n;
    }
    std_dev_ = std::sqrt(sum);
}
