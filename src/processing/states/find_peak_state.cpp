#include "processing/states/find_peak_state.h"

#include "processing/states/state_context.h"
#include "signal/data_segment.h"
#include "signal/find_local_peaks.h"

FindPeakState& FindPeakState::instance() {
    static FindPeakState state;
    return state;
}

void FindPeakState::process(StateContext& context) {
    context.peaks_.clear();
    ++context.peak_count_;
    // The peak must exceed the integer part of the threshold: the cast
    // truncates toward zero, so 12.9 acts as 12.
    const int threshold = static_cast<int>(context.segment_->threshold_);
    const bool found = find_local_peaks(context.residual_, context.peaks_, context.peak_bound_, threshold);
    no_peaks_ = !found;
    if (found) context.peak_ = context.peaks_[0];
}

State* FindPeakState::next() {
    return STATE_FACTORY->create(no_peaks_ ? NO_PEAKS_STATE : SINGLE_MATCH_STATE);
}
