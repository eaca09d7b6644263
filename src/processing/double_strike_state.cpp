/*
 * Single shared instance; process reads nothing from the context and sets outcome 1, so next
 * always yields the store-detection state.
 */
#include "processing/double_strike_state.h"

#include "model/exceptions.h"

DoubleStrikeState& DoubleStrikeState::instance() {
    // Function-local static: built on first call, thread-safe since C++11, and reused afterwards,
    // so outcome_ carries over between visits.
    static DoubleStrikeState state;
    return state;
}

void DoubleStrikeState::process(StateContext&) { outcome_ = 1; }

State* DoubleStrikeState::next() {
    switch (outcome_) {
        case 0:
            return STATE_FACTORY->create(FIND_PEAK_STATE);
        case 1:
            return STATE_FACTORY->create(STORE_DETECTION_STATE);
        case 2:
            return STATE_FACTORY->create(CREATE_CCT_STATE);
        default:
            throw InvalidStateEx();
    }
}
