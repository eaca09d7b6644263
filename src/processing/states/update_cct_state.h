// Averages the matched firing into its template's shape (class 0) and keeps
// the largest shape energy seen as the reference of the energy
// classification.
#pragma once

#include "processing/states/state.h"

class UpdateCCTState : public State {
public:
    static UpdateCCTState& instance();

    void process(StateContext& context) override;
    State* next() override;  // SubtractCCTIAndEnergyCheckState
    int id() const override { return UPDATE_CCT_STATE; }
    ~UpdateCCTState() override = default;
};
