// Separates the two firings of a superposition found by the pair search.
//
// For now the separation is not in place: every visit gives outcome 1 (the
// first template's record is stored as unresolved).
#pragma once

#include "processing/state.h"

class DoubleStrikeState : public State {
public:
    static DoubleStrikeState& instance();

    void process(StateContext& context) override;
    // outcome 0: FindPeakState; 1: StoreDetectionState; 2: CreateCCTState
    State* next() override;
    int id() const override { return DOUBLE_STRIKE_STATE; }

    int outcome_ = 0;
};
