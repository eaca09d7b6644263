/*
 * Gives the segment's sorted records to the pass's results in one call, then ends the segment
 * through EndState.
 */
#include "processing/states/store_results_state.h"

#include "processing/states/state_context.h"

StoreResultsState& StoreResultsState::instance() {
    static StoreResultsState state;
    return state;
}

void StoreResultsState::process(StateContext& context) { context.results_->store(context.records_); }

State* StoreResultsState::next() { return STATE_FACTORY->create(END_STATE); }
