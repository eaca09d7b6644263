// Removes the explained firing from the residual and keeps its record: the
// template as it was before this firing updated it (the context's copy) is
// subtracted at the peak, at scale 1.0 for an unfitted record and at the
// fitted scale otherwise; the template's current envelope is added to the
// peak bound. A record without a template is left alone. (Despite its name
// the state makes no energy test.)
#pragma once

#include "processing/states/state.h"

class SubtractCCTIAndEnergyCheckState : public State {
public:
    static SubtractCCTIAndEnergyCheckState& instance();

    void process(StateContext& context) override;
    State* next() override;  // FindPeakState
    int id() const override { return SUBTRACT_CCTI_AND_ENERGY_CHECK_STATE; }
    ~SubtractCCTIAndEnergyCheckState() override = default;
};
