// One stretch of the multichannel recording, shared by counted references:
// where it starts in the recording, its number, the threshold in force when
// it was cut, and the position and size of its strongest sample.
//
// Its samples are a read-only view (SignalView). A segment either owns the
// storage the view reads (every segment made from a MultiChannelSignal) or
// borrows it: the gap segments and most active segments read the 50 kHz
// recording in place, and the states read their residual through a
// short-lived borrowed segment. Whoever makes a borrowing segment keeps the
// storage alive and unchanged for as long as the segment lives. Only an
// owning segment hands out writable samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "model/ref_count.h"
#include "signal/multi_channel_signal.h"
#include "signal/signal_view.h"

class DataSegment : public RefCount {
public:
    // Selects the constructors that borrow their samples.
    struct BorrowTag {};
    static constexpr BorrowTag borrow{};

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

    // The same two, reading `samples` in place: the segment borrows the
    // storage the view reads, which must outlive it unchanged (a view cannot
    // be made of a temporary signal, nor taken from a temporary segment).
    DataSegment(BorrowTag, const SignalView& samples, int start, int number, double threshold,
                int channel_count);
    DataSegment(BorrowTag, const SignalView& samples, int start, int number);

    // A copy owns a copy of owned samples and borrows what the original
    // borrows.
    DataSegment(const DataSegment& other);
    DataSegment& operator=(const DataSegment& other);

    ~DataSegment() override = default;

    // The samples, read in place. Not offered by a temporary segment: an
    // owning one frees what the view reads once the statement ends.
    const SignalView& samples() const& { return samples_; }
    const SignalView& samples() const&& = delete;

    // Samples per channel.
    std::int32_t length() const { return length_; }

    // A copy of the samples, owned by the caller.
    MultiChannelSignal get_data() const { return samples_.to_signal(); }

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

    // Whether the samples are borrowed rather than owned.
    bool borrows() const { return borrowed_; }

    // Channel c of an owning segment, writable in place (its length fixed);
    // call find_peak after changing the samples. InvalidStateEx for a
    // borrowing segment: its samples belong to someone else.
    std::span<double> writable_channel(std::size_t c);

    // The fields in their record order. The view and the length are read
    // through samples() and length(): written from outside, they could
    // point an owning segment at someone else's storage or fall out of step
    // with each other.
    double threshold_ = 0.0;
    std::int32_t peak_sample_ = 0;
    double peak_value_ = 0.0;

private:
    SignalView samples_;

public:
    std::int32_t start_;
    std::int32_t number_;

private:
    std::int32_t length_;

    // Points samples_ at owned_ (an owning segment) and sets length_.
    void view_owned();

    // The ending of every constructor: ChannelMismatchEx unless the samples
    // have `expected` channels, then find_peak.
    void check_channels_and_find_peak(int expected);

    // The ending of the constructors with an explicit channel count: records
    // it as the run's CHANNEL_COUNT and sets threshold_, then checks.
    void record_run_channels_and_finish(double threshold, int channel_count);

    MultiChannelSignal owned_;  // the samples of an owning segment; empty when borrowing
    bool borrowed_ = false;
};
