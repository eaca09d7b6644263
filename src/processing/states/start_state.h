// The state in which every segment's run starts: it does nothing and hands
// over to the residual preparation.
#pragma once

#include "processing/states/state.h"

class StartState : public State {
public:
    static StartState& instance();

    void process(StateContext& context) override;
    State* next() override;  // CreateResidualSegmentState
    int id() const override { return START_STATE; }
};
