// The active segments of the run, looked up by time: which segment (number,
// first and last sample at 50 kHz) contains a candidate firing.
//
// In: the run context's `active_segments_` (at construction). Out: nothing
// in the run context.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

class DataSegment;

// One active segment: its number and its first and last sample (start +
// length - 1), at 50 kHz.
struct SegmentSpan {
    std::int32_t number = -1;
    std::int32_t first = 0;
    std::int32_t last = 1;
};

class RunLoader {
public:
    // From the run context's active segments; NullPointerEx without a run
    // context.
    RunLoader();
    // From the given segments, in list order.
    explicit RunLoader(const std::vector<DataSegment*>& segments);
    virtual ~RunLoader();

    // The span with the lowest first sample that contains `time` (first <=
    // time <= last); {-1, 0, 1} when no span contains it.
    SegmentSpan locate(std::int32_t time) const;

    std::vector<SegmentSpan> segment_table_;  // one per segment, in list order
    // By first sample; of two segments with the same first sample the later
    // one is kept.
    std::map<std::int32_t, SegmentSpan> segments_by_start_;

private:
    void build(const std::vector<DataSegment*>& segments);

    // The spans of `segments_by_start_` in ascending first sample, and for
    // each position the largest last sample up to it. The first span whose
    // running largest last reaches `time` is the first one that ends at or
    // after it, so a binary search over the spans that start at or before
    // `time` finds what a walk in ascending first sample would.
    std::vector<SegmentSpan> by_start_;
    std::vector<std::int32_t> running_last_;
};
