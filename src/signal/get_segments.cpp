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
#include "signal/signal_view.h"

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
    // Samples every channel of the recording holds.
    long long recorded = recording.empty() ? 0 : static_cast<long long>(recording[0].size());
    for (const std::vector<double>& channel : recording)
        recorded = std::min(recorded, static_cast<long long>(channel.size()));
    try {
        for (std::size_t i = 0; i + 1 < active.size(); ++i) {
            const DataSegment& before = *active[i];
            const DataSegment& after = *active[i + 1];
            const long long a = static_cast<long long>(before.start_) + before.length();
            const long long b = static_cast<long long>(after.start_) - 1;
            if (b <= a) continue;
            DataSegment* gap = nullptr;
            if (a >= 0 && b < recorded) {
                // Every sample of the gap is a sample of the recording: read
                // in place, the same bits as the copy that extract_interval
                // would make.
                const SignalView stretch(recording, static_cast<std::size_t>(a),
                                         static_cast<std::size_t>(b - a + 1));
                gap = new DataSegment(DataSegment::borrow, stretch, static_cast<int>(a), static_cast<int>(i),
                                      before.threshold_, CHANNEL_COUNT);
            } else {
                const Interval r{static_cast<std::int32_t>(a), static_cast<std::int32_t>(b), false};
                gap = new DataSegment(extract_interval(recording, r), static_cast<int>(a), static_cast<int>(i),
                                      before.threshold_, CHANNEL_COUNT);
            }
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

DataSegment* borrow_from_recording(const DataSegment& converted, const MultiChannelSignal& recording) {
    const long long first = static_cast<long long>(converted.start_) + converted_segment_offset;
    const long long length = converted.length();
    if (first < 0 || recording.size() != converted.samples().size()) return nullptr;
    for (const std::vector<double>& channel : recording)
        if (first + length > static_cast<long long>(channel.size())) return nullptr;
    const SignalView stretch(recording, static_cast<std::size_t>(first), static_cast<std::size_t>(length));
    // The interpolation of the segment and that of the whole recording are
    // the same sums over the same inputs where the phases agree, but only a
    // comparison of every bit lets the segment give up its own samples.
    if (!same_bits(stretch, converted.samples())) return nullptr;
    return new DataSegment(DataSegment::borrow, stretch, converted.start_, converted.number_, converted.threshold_,
                           CHANNEL_COUNT);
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
        const MultiChannelSignal& recording = context.recording_->upsampled_;
        for (DataSegment*& s : context.active_segments_) {
            converter.convert(s);
            // A converted segment that is a stretch of the 50 kHz recording
            // reads it in place and its own samples are freed at once.
            DataSegment*& converted = converter.converted_.back();
            if (DataSegment* borrowing = borrow_from_recording(*converted, recording)) {
                converted->release();
                converted = borrowing;
            }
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
