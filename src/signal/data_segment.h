// One stretch of the multichannel recording, shared by counted references:
// where it starts in the recording, its number, the threshold in force when
// it was cut, and the position and size of its strongest sample.
#pragma once

#include <cstdint>

#include "model/ref_count.h"
#include "signal/multi_channel_signal.h"

class DataSegment : public RefCount {
public:
    // Records channel_count as the run's CHANNEL_COUNT (before checking it),
    // then throws ChannelMismatchEx when samples has another channel count.
    DataSegment(const MultiChannelSignal& samples, int start, int number, double threshold,
                int channel_count);

    // For segments cut from residuals and templates: checked against
    // CHANNEL_COUNT, which it leaves alone; threshold_ is 0.0.
    DataSegment(const MultiChannelSignal& samples, int start, int number);

    // The same two, taking over samples that the caller no longer needs
    // instead of copying them.
    DataSegment(MultiChannelSignal&& samples, int start, int number, double threshold, int channel_count);
    DataSegment(MultiChannelSignal&& samples, int start, int number);

    ~DataSegment() override = default;

    MultiChannelSignal get_data() const { return samples_; }

    // extract_interval of the samples: EmptyIntervalEx for an empty r,
    // NegativeIndexEx for a negative r.first.
    MultiChannelSignal get_window(const Interval& r) const;

    // Sets peak_sample_ and peak_value_ to the earliest sample with the
    // largest |x| over all channels; 0 and 0.0 for a segment without samples
    // or with only zeros.
    void find_peak();

    // Largest |x[c][i]| over the channels; 0.0 when all are 0.
    double max_abs_at(int i) const;

    // Channel of the largest |x[c][i]|, the lowest on ties; -1 when every
    // channel is 0 at i.
    int peak_channel_at(int i) const;

    double threshold_ = 0.0;
    std::int32_t peak_sample_ = 0;
    double peak_value_ = 0.0;
    MultiChannelSignal samples_;
    std::int32_t start_;
    std::int32_t number_;
    std::int32_t length_;
};
