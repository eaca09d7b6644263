/*
 * The start state's singleton: an empty visit, then the residual preparation state.
 */
#include "processing/states/start_state.h"

StartState& StartState::instance() {
    static StartState state;
    return state;
}

void StartState::process(StateContext&) {}

State* StartState::next() { return STATE_FACTORY->create(CREATE_RESIDUAL_SEGMENT_STATE); }
