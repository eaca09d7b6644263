// Hands the segment's records to the pass's results, which file the firings
// among them as detections.
#pragma once

#include "processing/states/state.h"

class StoreResultsState : public State {
public:
    static StoreResultsState& instance();

    void process(StateContext& context) override;
    State* next() override;  // EndState
    int id() const override { return STORE_RESULTS_STATE; }
    ~StoreResultsState() override = default;
};
