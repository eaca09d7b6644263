// After a match: brings the matched template's interval statistics up to
// date, measures how far the residual is from the template, fills the
// record's distances, acceptance and reason codes, and decides whether the
// template's shape is updated with this firing.
//
// A firing farther than `update_ceiling` from the template is not averaged
// in. From the sixth skipped update in a row on, the ceiling grows by 20 %
// per further skip, so that a unit whose shape drifts is not left behind for
// good; an update returns the count to 0.
#pragma once

#include "processing/states/state.h"

class UpdateCCTStatisticsState : public State {
public:
    static UpdateCCTStatisticsState& instance();

    void process(StateContext& context) override;
    // skip: SubtractCCTIAndEnergyCheckState; else UpdateCCTState
    State* next() override;
    int id() const override { return UPDATE_CCT_STATISTICS_STATE; }
    ~UpdateCCTStatisticsState() override = default;

    bool skip_update_ = false;
};
