// Decides what to do with a peak that no known template matched, from the
// energy of the residual's active span around it:
//   1  give it up as unresolved (something was already explained in the
//      segment) -> StoreDetectionState
//   2  make a new template (no reference energy, or a low-energy peak in a
//      segment where nothing was explained yet) -> CreateCCTState
//   3  a high-energy peak that several known templates could explain: try a
//      superposition of two -> ResolveSuperpositionState
//   4  a high-energy peak in a segment where nothing was explained yet, with
//      fewer candidates -> CreateCCTState
#pragma once

#include "processing/states/state.h"

class ClassifyByEnergyState : public State {
public:
    static ClassifyByEnergyState& instance();

    // Throws InvalidStateEx when the record carries a template fit (every
    // unmatched record is unfitted); EmptyIntervalEx from an empty span.
    void process(StateContext& context) override;
    State* next() override;  // by outcome, InvalidStateEx for an unknown one
    int id() const override { return CLASSIFY_BY_ENERGY_STATE; }
    ~ClassifyByEnergyState() override = default;

    int outcome_ = 0;
};
