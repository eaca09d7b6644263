// Counts the visit and looks for the next peak of the residual: its largest
// sample, when that lies off both edges and above both the segment's
// threshold (truncated to an integer) and the peak bound, and a second local
// maximum on the same channel where there is one.
#pragma once

#include "processing/states/state.h"

class FindPeakState : public State {
public:
    static FindPeakState& instance();

    void process(StateContext& context) override;
    State* next() override;  // no peak: NoPeaksState; else SingleMatchState
    int id() const override { return FIND_PEAK_STATE; }
    ~FindPeakState() override = default;

    // Set by every visit: true when no peak was found. Assigned, not merely
    // set, so that one empty search does not end every later segment too.
    bool no_peaks_ = false;
};
