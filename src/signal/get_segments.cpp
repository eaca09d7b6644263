#include "signal/get_segments.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "model/console.h"
#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/exceptions.h"
#include "model/timer.h"
#include "params/parameter_set.h"
#include "signal/adaptive_segmenter.h"
#include "signal/data_segment.h"
#include "signal/multichannel_routines.h"
#include "signal/recording_data.h"
#include "signal/sample_rate_converter.h"

namespace {

// Entries already released (null) are skipped.
void release_all(std::vector<DataSegment*>& segments) {
    for (DataSegment* s : segments)
        if (s != nullptr) s->release();
    segments.clear();
}

// Frees the samples, not just the length.
void free_signal(MultiChannelSignal& x) { MultiChannelSignal().swap(x); }

}  // namespace

std::vector<DataSegment*> cut_gap_segments(const std::vector<DataSegment*>& active,
                                           const MultiChannelSignal& recording) {
    std::vector<DataSegment*> gaps;
    try {
        for (std::size_t i = 0; i + 1 < active.size(); ++i) {
            const DataSegment& before = *active[i];
            const DataSegment& after = *active[i + 1];
            const long long a = static_cast<long long>(before.start_) + before.length_;
            const long long b = static_cast<long long>(after.start_) - 1;
            if (b <= a) continue;
            const Interval r{static_cast<std::int32_t>(a), static_cast<std::int32_t>(b), false};
            DataSegment* gap = new DataSegment(extract_interval(recording, r), static_cast<int>(a),
                                               static_cast<int>(i), before.threshold_, CHANNEL_COUNT);
            try {
                gaps.push_back(gap);
            } catch (...) {
                gap->release();
                throw;
            }
        }
    } catch (...) {
        release_all(gaps);
        throw;
    }
    return gaps;
}

void GetSegments::action() {
    if (RUN_CONTEXT == nullptr || RUN_CONTEXT->parameters_ == nullptr || RUN_CONTEXT->recording_ == nullptr)
        throw NullPointerEx();
    KnowledgeBase& context = *RUN_CONTEXT;
    const ParameterSet& parameters = *context.parameters_;

    // The channels as read have no reader left (the segmenter reads the
    // filtered ones): freed before the segmenter copies its segments out, so
    // that they and the 20 kHz segments never take room at the same time.
    if (release_) free_signal(context.recording_->raw_);
    AdaptiveSegmenter* segmenter = new AdaptiveSegmenter(parameters.no_channels, parameters.scan_threshold);
    context.segmenter_ = segmenter;
    // The segmenter was the filtered recording's last reader.
    if (release_) free_signal(context.recording_->filtered_);

    const int available = segmenter->active_segment_count();
    if (context.segment_cursor_ >= available) {
        trace_action_end("GetSegments", "GetSegments::action");
        return;
    }

    context.active_segments_.reserve(context.active_segments_.size() +
                                     std::min(max_active_segments, available - context.segment_cursor_));
    for (int taken = 0; taken < max_active_segments && context.segment_cursor_ < available; ++taken) {
        context.active_segments_.push_back(segmenter->get_active_segment(context.segment_cursor_));
        ++context.segment_cursor_;
    }
    const int dropped = available - context.segment_cursor_;
    if (dropped > 0)
        print_error_line("Warning: " + std::to_string(dropped) + " active segments beyond the first " +
                         std::to_string(max_active_segments) + " are not processed");
    // The taken segments are now held by the list alone; the rest are not
    // needed either.
    if (release_) segmenter->release_segments();

    // The 50 kHz segments replace the 20 kHz ones, which stay in the
    // segmenter's list only (or, on release, are freed one by one as soon
    // as they are converted).
    SampleRateConverter converter(2.5);
    // Room for the whole list at once: the converter only ever asks for one
    // more place.
    converter.converted_.reserve(context.active_segments_.size());
    try {
        for (DataSegment*& s : context.active_segments_) {
            converter.convert(s);
            if (release_) {
                s->release();
                s = nullptr;
            }
        }
    } catch (...) {
        release_all(converter.converted_);
        std::erase(context.active_segments_, nullptr);
        throw;
    }
    release_all(context.active_segments_);
    context.active_segments_ = converter.get_segments();

    context.gap_segments_ = cut_gap_segments(context.active_segments_, context.recording_->upsampled_);

    trace_action_end("GetSegments", "GetSegments::action");
}
