/*
 * Checks the segment keys, runs the state machine over the chosen active segments, wraps the
 * pass's results in a new Run that becomes the run context's current run, then gives each
 * detection of those results a holder, indexed by detection and by segment number. The
 * StateContext carries the machine's state from segment to segment and holds the results until the
 * Run takes its reference on them, after which the context is dropped.
 */
#include "processing/tracking/front_end.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/detection.h"
#include "model/detection_holder.h"
#include "model/exceptions.h"
#include "model/timer.h"
#include "params/parameter_set.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/states/results.h"
#include "processing/tracking/run.h"
#include "processing/states/state_context.h"
#include "processing/states/state_machine.h"
#include "signal/data_segment.h"

namespace {

const char* const SOURCE = "FrontEnd";
const char* const TRACE = "FrontEnd::process";

// "<text>FrontEnd::FrontEnd::process" and the elapsed-time line.
void trace(const char* text) {
    std::cout << text << SOURCE << "::" << TRACE;
    RUN_TIMER.print_so_far();
}

template <typename T>
[[noreturn]] void reject(const char* key, T value, std::size_t n) {
    std::cerr << "Invalid parameter: " << key << " = " << value << " (the recording has " << n
              << " active segments)" << std::endl;
    throw BadParameterFileEx();
}

// The segment keys index the active segments directly: -1 (automatic) or an
// existing index, nothing else.
void check_segment_key(const char* key, std::int32_t value, std::size_t n) {
    // With n = 5, the values -1 and 0 to 4 pass, while -2 or 5 is rejected.
    if (value < -1 || (value >= 0 && static_cast<std::size_t>(value) >= n)) reject(key, value, n);
}

}  // namespace

FrontEnd::FrontEnd(ParameterSet* parameters, KnowledgeBase* knowledge_base)
    : parameters_(parameters), knowledge_base_(knowledge_base) {}

void FrontEnd::process() {
    if (parameters_ == nullptr || knowledge_base_ == nullptr) throw NullPointerEx();
    KnowledgeBase& kb = *knowledge_base_;
    const ParameterSet& p = *parameters_;
    const std::vector<DataSegment*>& segments = kb.active_segments_;
    const std::size_t n = segments.size();

    // Checked before the first trace line, so that a bad key stops the run
    // without a half-started pass.
    check_segment_key("start_segment", p.start_segment, n);
    check_segment_key("end_segment", p.end_segment, n);
    // Only checked when end_segment is -1, the one case that uses it; the negated range test also
    // rejects NaN, which fails both comparisons.
    if (p.end_segment == -1 && !(p.map_segment_fraction >= 0.0 && p.map_segment_fraction <= 1.0))
        reject("map_segment_fraction", p.map_segment_fraction, n);

    trace("\t\t\t~*~Starting function ");
    set_template_parameters(p);
    // The id that this pass's Run is about to take.
    kb.run_tag_ = NEXT_RUN_ID;
    auto context = std::make_unique<StateContext>(parameters_, knowledge_base_);

    const int count = static_cast<int>(n);
    // Example with 21 active segments, both keys at -1 and a fraction of 0.5: first = 20 and last
    // = int(20 * 0.5) = 10, so the walk runs backward from index 20 down to 10.
    const int first = p.start_segment == -1 ? count - 1 : p.start_segment;
    const int last =
        p.end_segment == -1 ? static_cast<int>(static_cast<double>(count - 1) * p.map_segment_fraction) : p.end_segment;
    // Without any active segment there is nothing to walk (first would be -1).
    if (n > 0) {
        // When last equals first the backward walk is taken, so it runs the machine on that one
        // segment only if its number is a multiple of ten.
        if (last > first) {
            trace("\t\t\t~*~Entering ProcessForward");
            ProcessForward(first, last, segments, *context);
            trace("\t\t\t~*~Finishing ProcessForward");
        } else {
            ProcessBackward(first, last, segments, *context);
        }
    }

    // The Run takes the next run id, so its id matches the run_tag_ set above; the previous
    // current run is released before it is replaced.
    Run* run = new Run(parameters_, context->results_.get());
    if (kb.current_run_ != nullptr) kb.current_run_->release();
    kb.current_run_ = run;

    // Read through the Run, whose reference keeps the results alive after the context is reset
    // below.
    index_run_detections(*run->results_);
    trace("\t\t\t~*~Ending function ");
    context.reset();
}

void FrontEnd::ProcessForward(int first, int last, const std::vector<DataSegment*>& segments,
                              StateContext& context) {
    // The checks in process keep every index within the list, so at() does not throw here.
    for (int i = first; i <= last; ++i) run_state_machine(context, segments.at(static_cast<std::size_t>(i)));
}

void FrontEnd::ProcessBackward(int first, int last, const std::vector<DataSegment*>& segments,
                               StateContext& context) {
    for (int i = first; i >= last; --i) {
        DataSegment* segment = segments.at(static_cast<std::size_t>(i));
        // The test uses the segment's number, not its index in the list.
        if (segment->number_ % 10 == 0) run_state_machine(context, segment);
    }
}

void FrontEnd::index_run_detections(Results& results) {
    KnowledgeBase& kb = *knowledge_base_;
    kb.holder_index_.clear();
    kb.segment_detections_.clear();

    const std::vector<DataSegment*>& segments = kb.active_segments_;
    const bool have_range = !segments.empty();
    // With no active segment the range is 0 to -1, which is empty, so any detection throws
    // OutOfRangeEx.
    const std::int32_t lowest = have_range ? segments.front()->number_ : 0;
    const std::int32_t highest = have_range ? segments.back()->number_ : -1;

    for (std::int32_t id : results.template_ids()) {
        TrackEntry& entry = results.find(id);
        for (Detection* d : entry.track_.detections_) {
            // The vector owns the holder; the index maps keep only raw pointers to it.
            kb.run_detection_holders_.push_back(std::make_unique<DetectionHolder>());
            DetectionHolder* holder = kb.run_detection_holders_.back().get();
            holder->detection_ = d;
            if (!kb.holder_index_.emplace(d, holder).second) throw AlreadyPresentEx();
            index_detection_by_segment(holder);
            // Every detection of the pass comes from an active segment; one
            // from elsewhere means the records were corrupted.
            if (d->segment < lowest || d->segment > highest) throw OutOfRangeEx();
        }
    }
}

void FrontEnd::index_detection_by_segment(DetectionHolder* holder) {
    // The segment's list is created on its first holder.
    knowledge_base_->segment_detections_[holder->detection_->segment].push_back(holder);
}
