#include "processing/states/create_residual_segment_state.h"

#include "processing/states/state_context.h"
#include "signal/data_segment.h"
#include "signal/multichannel_routines.h"

CreateResidualSegmentState& CreateResidualSegmentState::instance() {
    static CreateResidualSegmentState state;
    return state;
}

void CreateResidualSegmentState::process(StateContext& context) {
    // The residual is written by the states that follow: a copy of the
    // segment's samples, into the residual's own storage.
    context.segment_->samples().copy_to(context.residual_);
    context.records_.clear();
    resize_channels(context.peak_bound_, context.segment_->length());
    zero_channels(context.peak_bound_);
    context.peak_count_ = 0;
}

State* CreateResidualSegmentState::next() { return STATE_FACTORY->create(FIND_PEAK_STATE); }
