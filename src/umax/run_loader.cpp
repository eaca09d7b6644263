/*
 * Turns active segments into spans and answers time lookups: build fills the list-order table and
 * the first-sample map, then lays the map out as a sorted array with a running maximum of last
 * samples, which locate binary-searches. Both constructors call build once; locate only reads.
 */
#include "umax/run_loader.h"

#include <algorithm>
#include <cstdint>

#include "app/knowledge_base.h"
#include "model/exceptions.h"
#include "model/process_values.h"
#include "signal/data_segment.h"

RunLoader::RunLoader() {
    if (RUN_CONTEXT == nullptr) throw NullPointerEx();
    build(RUN_CONTEXT->active_segments_);
}

RunLoader::RunLoader(const std::vector<DataSegment*>& segments) { build(segments); }

RunLoader::~RunLoader() = default;

void RunLoader::build(const std::vector<DataSegment*>& segments) {
    segment_table_.reserve(segments.size());
    for (const DataSegment* s : segments) {
        SegmentSpan span;
        span.number = s->number_;
        span.first = s->start_;
        // In 64 bits: a segment at the top of the sample range must not
        // overflow on the way.
        span.last = static_cast<std::int32_t>(static_cast<std::int64_t>(s->start_) + s->length() - 1);
        segment_table_.push_back(span);
        segments_by_start_.insert_or_assign(span.first, span);
    }
    by_start_.reserve(segments_by_start_.size());
    running_last_.reserve(segments_by_start_.size());
    for (const auto& [first, span] : segments_by_start_) {
        // The running maximum never decreases, which the lower_bound in locate relies on.
        const std::int32_t last = running_last_.empty() ? span.last : std::max(running_last_.back(), span.last);
        by_start_.push_back(span);
        running_last_.push_back(last);
    }
}

SegmentSpan RunLoader::locate(std::int32_t time) const {
    // Spans [0, starts_before) start at or before `time`.
    const auto starts_before = static_cast<std::size_t>(
        std::upper_bound(by_start_.begin(), by_start_.end(), time,
                         [](std::int32_t t, const SegmentSpan& s) { return t < s.first; }) -
        by_start_.begin());
    // Example: spans [0,99], [50,60], [80,200] give running lasts 99, 99, 200; for time 150
    // starts_before is 3 and reaching is 2, so [80,200] is returned.
    const auto reaching = static_cast<std::size_t>(
        std::lower_bound(running_last_.begin(), running_last_.begin() + starts_before, time) -
        running_last_.begin());
    // For example, a time before every first sample gives 0 == 0.
    if (reaching == starts_before) return SegmentSpan{};
    return by_start_[reaching];
}
