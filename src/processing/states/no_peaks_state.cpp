#include "processing/states/no_peaks_state.h"

#include "processing/states/state_context.h"
#include "processing/states/state_machine.h"

NoPeaksState& NoPeaksState::instance() {
    static NoPeaksState state;
    return state;
}

void NoPeaksState::process(StateContext& context) {
    const DataSegment& segment = *context.segment_;
    DetectionRecord& r = context.record_;
    // Only these fields are set; the rest keep what the previous decision
    // left in the record.
    r.class_code = 6;
    r.template_id = -1;
    r.interval_first = segment.start_;
    r.interval_last = segment_last_sample(segment);
    r.segment = segment.number_;
    r.time = 0;
    r.error = 0.0;
    r.scale = 1.0;
    if (context.records_.empty()) context.records_.push_back(r);
}

State* NoPeaksState::next() { return STATE_FACTORY->create(STORE_RESULTS_STATE); }
