// The second step of the pipeline: segments the filtered 20 kHz recording
// (AdaptiveSegmenter), takes the active segments, converts them to 50 kHz
// and cuts the gap segments between them from the 50 kHz recording.
//
// In: the run context's parameter set (`no_channels`, `scan_threshold` and
// the segmenter's keys) and recording. Out: RUN_CONTEXT->segmenter_ (kept
// until the process ends), segment_cursor_, active_segments_ (50 kHz, the
// k-th numbered k) and gap_segments_ (50 kHz, each numbered after the
// active segment before it), and the step's trace line; on request the
// 20 kHz buffers freed (below).
//
// The gap segments and every active segment whose samples are exactly a
// stretch of the 50 kHz recording (those converted from an even 20 kHz
// start) read the recording's `upsampled_` in place instead of holding a
// copy: the recording belongs to the run context, which keeps it, unchanged,
// until the process ends, after the last segment is released.
#pragma once

#include <vector>

#include "signal/multi_channel_signal.h"

class DataSegment;

class GetSegments {
public:
    // Active segments beyond this many are not taken.
    static constexpr int max_active_segments = 50000;

    // With release_setup_buffers, what no later stage reads is freed as soon
    // as this step is done with it: the recording's raw_ and filtered_
    // channels once the segmenter has cut its segments, and each 20 kHz
    // segment once it is converted (the segmenter's list is left empty). The
    // pipeline's run asks for it; without it (the steps run one at a time)
    // everything stays for inspection.
    explicit GetSegments(bool release_setup_buffers = false) : release_(release_setup_buffers) {}

    // NullPointerEx without run context, parameter set or recording; the
    // segmenter's errors and process ends propagate. Segments left over
    // beyond the first 50000 are announced with one line on the standard
    // error stream.
    void action();

private:
    bool release_;
};

// For each pair of consecutive 50 kHz segments A and B of `active`: the
// samples of `recording` from a = A.start_ + A.length() to b = B.start_ - 1,
// as a new segment starting at a, numbered with A's index and carrying A's
// threshold, when b > a. Segments that touch, overlap or leave one sample
// between them have no gap. Each gap holds one counted reference for the
// caller.
//
// A gap that lies inside the recording reads it in place (borrows it): the
// caller keeps `recording` alive and unchanged for as long as any gap
// lives. A gap reaching past the recording's end (zeros there) owns a copy.
std::vector<DataSegment*> cut_gap_segments(const std::vector<DataSegment*>& active,
                                           const MultiChannelSignal& recording);

// Where sample 0 of a 50 kHz segment converted from an even 20 kHz start
// lies in the whole 50 kHz recording, counted from the segment's start_:
// sample j of the segment lies at 20 kHz position s + 0.4 j + 8.4, which is
// output start_ + j + 3 of the whole recording's interpolation.
constexpr int converted_segment_offset = 3;

// A segment that reads `recording` in place from converted.start_ + 3 on,
// with converted's start, number and threshold, when those samples of the
// recording hold exactly the bits of converted's samples on every channel;
// null when they differ anywhere or the recording ends before them (the
// segment then keeps its own samples). The new segment holds one counted
// reference for the caller; `converted` is neither changed nor released.
// The caller keeps `recording` alive and unchanged for as long as the new
// segment lives.
DataSegment* borrow_from_recording(const DataSegment& converted, const MultiChannelSignal& recording);
