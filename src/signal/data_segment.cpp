#include "signal/data_segment.h"

#include <cmath>
#include <utility>

#include "model/process_values.h"
#include "model/exceptions.h"
#include "signal/multichannel_routines.h"

DataSegment::DataSegment(const MultiChannelSignal& samples, int start, int number, double threshold,
                         int channel_count)
    : DataSegment(MultiChannelSignal(samples), start, number, threshold, channel_count) {}

DataSegment::DataSegment(MultiChannelSignal&& samples, int start, int number, double threshold,
                         int channel_count)
    : samples_(std::move(samples)), start_(start), number_(number), length_(sample_count(samples_)) {
    // The count is recorded even when this very segment fails the check: it
    // is the run's channel count, which every later segment is held to.
    CHANNEL_COUNT = channel_count;
    threshold_ = threshold;
    const int found = static_cast<int>(samples_.size());
    if (found != channel_count) throw ChannelMismatchEx(channel_count, found);
    find_peak();
}

DataSegment::DataSegment(const MultiChannelSignal& samples, int start, int number)
    : DataSegment(MultiChannelSignal(samples), start, number) {}

DataSegment::DataSegment(MultiChannelSignal&& samples, int start, int number)
    : samples_(std::move(samples)), start_(start), number_(number), length_(sample_count(samples_)) {
    const int found = static_cast<int>(samples_.size());
    if (found != CHANNEL_COUNT) throw ChannelMismatchEx(CHANNEL_COUNT, found);
    find_peak();
}

MultiChannelSignal DataSegment::get_window(const Interval& r) const {
    return extract_interval(samples_, r);
}

void DataSegment::find_peak() {
    if (length_ < 1) {
        peak_sample_ = 0;
        peak_value_ = 0.0;
        return;
    }
    // Strictly greater only: the earliest sample keeps a tie, and samples
    // that are all zero leave peak_sample_ where it was (0 for a new segment).
    double best = 0.0;
    for (int i = 0; i < length_; ++i) {
        const double m = max_abs_at(i);
        if (m > best) {
            best = m;
            peak_sample_ = i;
        }
    }
    peak_value_ = best;
}

double DataSegment::max_abs_at(int i) const {
    double best = 0.0;
    for (const std::vector<double>& channel : samples_) {
        const double m = std::fabs(channel[i]);
        if (m > best) best = m;
    }
    return best;
}

int DataSegment::peak_channel_at(int i) const {
    double best = 0.0;
    int best_channel = -1;
    for (int c = 0; c < static_cast<int>(samples_.size()); ++c) {
        const double m = std::fabs(samples_[c][i]);
        if (m > best) {
            best = m;
            best_channel = c;
        }
    }
    return best_channel;
}
