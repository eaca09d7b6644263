/*
 * Single shared instance whose process ignores the context and always sets outcome 1, so each peak
 * sent here goes on to the store-detection state.
 */
#include "processing/resolve_superposition_state.h"

#include "model/exceptions.h"

ResolveSuperpositionState& ResolveSuperpositionState::instance() {
    static ResolveSuperpositionState state;
    return state;
}

void ResolveSuperpositionState::process(StateContext&) { outcome_ = 1; }

State* ResolveSuperpositionState::next() {
    switch (outcome_) {
        case 0:
            return STATE_FACTORY->create(CREATE_CCT_STATE);
        case 1:
            return STATE_FACTORY->create(STORE_DETECTION_STATE);
        case 2:
            // Outcome 2 leads to the double-strike state, which process never chooses.
            return STATE_FACTORY->create(DOUBLE_STRIKE_STATE);
        default:
            throw InvalidStateEx();
    }
}
