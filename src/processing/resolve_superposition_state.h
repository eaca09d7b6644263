// Searches the best pair of known templates that explains a high-energy
// peak.
//
// For now the search is not in place: every visit gives outcome 1 (the peak
// is stored as unresolved).
#pragma once

#include "processing/state.h"

class ResolveSuperpositionState : public State {
public:
    static ResolveSuperpositionState& instance();

    void process(StateContext& context) override;
    // outcome 0: CreateCCTState; 1: StoreDetectionState; 2: DoubleStrikeState
    State* next() override;
    int id() const override { return RESOLVE_SUPERPOSITION_STATE; }

    int outcome_ = 0;
};
