// Makes a new template from the residual at the current peak (class 2) and
// prepares its subtraction: the copy in the context, the template in the run
// context, a first trail version, and the match position and channel at the
// peak.
#pragma once

#include "processing/states/state.h"

class CreateCCTState : public State {
public:
    static CreateCCTState& instance();

    void process(StateContext& context) override;
    State* next() override;  // SubtractCCTIAndEnergyCheckState
    int id() const override { return CREATE_CCT_STATE; }
    ~CreateCCTState() override = default;
};
