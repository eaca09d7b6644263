// Closes a segment without a further peak: a segment in which nothing was
// recorded gets one class-6 record spanning the whole segment; a segment
// with records gets nothing.
#pragma once

#include "processing/states/state.h"

class NoPeaksState : public State {
public:
    static NoPeaksState& instance();

    void process(StateContext& context) override;
    State* next() override;  // StoreResultsState
    int id() const override { return NO_PEAKS_STATE; }
    ~NoPeaksState() override = default;
};
