// Prepares a segment: the residual becomes a copy of its samples, the
// segment's records are cleared, the peak bound is zero over its length and
// the peak count starts again.
#pragma once

#include "processing/states/state.h"

class CreateResidualSegmentState : public State {
public:
    static CreateResidualSegmentState& instance();

    void process(StateContext& context) override;
    State* next() override;  // FindPeakState
    int id() const override { return CREATE_RESIDUAL_SEGMENT_STATE; }
    ~CreateResidualSegmentState() override = default;
};
