/*
 * Terminal state: next returns itself, so a driver that kept stepping would stay here.
 */
#include "processing/states/end_state.h"

EndState& EndState::instance() {
    static EndState state;
    return state;
}

void EndState::process(StateContext&) {}

State* EndState::next() { return STATE_FACTORY->create(END_STATE); }
