/*
 * Wraps a multichannel signal as a segment that either owns its samples or only borrows a view of
 * them, and finds its peak. The owning constructors move or copy the samples into owned_, point
 * samples_ at them and take the common length. The borrowing ones read through the given view and
 * leave owned_ empty. Constructors that take a threshold record the run's channel count in
 * CHANNEL_COUNT; the others are checked against that value. Each constructor then checks the
 * channel count and finds the peak.
 */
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
    : start_(start), number_(number), length_(0), owned_(std::move(samples)) {
    view_owned();
    record_run_channels_and_finish(threshold, channel_count);
}

DataSegment::DataSegment(const MultiChannelSignal& samples, int start, int number)
    : DataSegment(MultiChannelSignal(samples), start, number) {}

DataSegment::DataSegment(MultiChannelSignal&& samples, int start, int number)
    : start_(start), number_(number), length_(0), owned_(std::move(samples)) {
    view_owned();
    // Uses the count set by an earlier threshold constructor, so a segment built first this way is
    // checked against whatever CHANNEL_COUNT holds.
    check_channels_and_find_peak(CHANNEL_COUNT);
}

DataSegment::DataSegment(BorrowTag, const SignalView& samples, int start, int number, double threshold,
                         int channel_count)
    : samples_(samples), start_(start), number_(number), length_(sample_count(samples)), borrowed_(true) {
    record_run_channels_and_finish(threshold, channel_count);
}

DataSegment::DataSegment(BorrowTag, const SignalView& samples, int start, int number)
    : samples_(samples), start_(start), number_(number), length_(sample_count(samples)), borrowed_(true) {
    check_channels_and_find_peak(CHANNEL_COUNT);
}

DataSegment::DataSegment(const DataSegment& other)
    : RefCount(other),
      threshold_(other.threshold_),
      peak_sample_(other.peak_sample_),
      peak_value_(other.peak_value_),
      samples_(other.samples_),
      start_(other.start_),
      number_(other.number_),
      length_(other.length_),
      owned_(other.owned_),
      borrowed_(other.borrowed_) {
    // The copied samples_ still views other's owned_; pointing it at this copy's own owned_ keeps
    // it valid once other is gone.
    if (!borrowed_) view_owned();
}

DataSegment& DataSegment::operator=(const DataSegment& other) {
    if (this == &other) return *this;
    RefCount::operator=(other);
    threshold_ = other.threshold_;
    peak_sample_ = other.peak_sample_;
    peak_value_ = other.peak_value_;
    owned_ = other.owned_;
    borrowed_ = other.borrowed_;
    samples_ = other.samples_;
    start_ = other.start_;
    number_ = other.number_;
    length_ = other.length_;
    // Runs after samples_ was assigned from other, so an owning segment ends up viewing its own
    // samples rather than other's.
    if (!borrowed_) view_owned();
    return *this;
}

void DataSegment::check_channels_and_find_peak(int expected) {
    const int found = static_cast<int>(samples_.size());
    // The channel count is checked before the peak search reads any samples.
    if (found != expected) throw ChannelMismatchEx(expected, found);
    find_peak();
}

void DataSegment::record_run_channels_and_finish(double threshold, int channel_count) {
    // The count is recorded even when this very segment fails the check: it
    // is the run's channel count, which every later segment is held to.
    CHANNEL_COUNT = channel_count;
    threshold_ = threshold;
    check_channels_and_find_peak(channel_count);
}

void DataSegment::view_owned() {
    // LengthMismatchEx on channels of different lengths, as sample_count.
    samples_ = SignalView(owned_);
    length_ = sample_count(samples_);
}

std::span<double> DataSegment::writable_channel(std::size_t c) {
    if (borrowed_) throw InvalidStateEx();
    if (c >= owned_.size()) throw OutOfRangeEx();
    return std::span<double>(owned_[c]);
}

MultiChannelSignal DataSegment::get_window(const Interval& r) const {
    return extract_interval(samples_, r);
}

// With channels {1, -3} and {2, 3}, sample 0 scores 2 and sample 1 scores 3, so peak_sample_ is 1
// and peak_value_ is 3.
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

// i must lie in 0 .. length_ - 1; nothing here checks it.
double DataSegment::max_abs_at(int i) const {
    double best = 0.0;
    for (const std::span<const double> channel : samples_) {
        const double m = std::fabs(channel[i]);
        if (m > best) best = m;
    }
    return best;
}

// Gives -1 when every channel is 0 at i or there are no channels; a tie goes to the lowest
// channel.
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
