// Keeps an unresolved peak's record as class 5 when it names a candidate
// template; a record without a template is dropped. Either way the segment
// ends here.
#pragma once

#include "processing/states/state.h"

class StoreDetectionState : public State {
public:
    static StoreDetectionState& instance();

    void process(StateContext& context) override;
    State* next() override;  // StoreResultsState
    int id() const override { return STORE_DETECTION_STATE; }
    ~StoreDetectionState() override = default;
};
