// Decides whether the current peak is a firing of one known template.
//
// For now only the two branches that need no matching are in place: with no
// template at all the record becomes class 2 (a new template will be made);
// otherwise the peak is left unmatched without a candidate (class 5, no
// template, no reference energy). The peak is never matched yet.
#pragma once

#include <cstdint>

#include "processing/detection_record.h"
#include "processing/state.h"

class SingleMatchState : public State {
public:
    static SingleMatchState& instance();

    void process(StateContext& context) override;
    // matched: UpdateCCTStatisticsState; else ClassifyByEnergyState
    State* next() override;
    int id() const override { return SINGLE_MATCH_STATE; }
    ~SingleMatchState() override = default;

    bool matched_ = false;
    // Position and channel of the accepted (or best) candidate; they keep
    // the previous visit's values when a visit finds neither.
    std::int32_t position_ = -1;
    std::int32_t channel_ = -1;
    DetectionRecord record_;
};
