/*
 * Last state for a peak no other state explained: a record that names a template is filed among
 * the segment's records as class 5, then results are stored.
 */
#include "processing/states/store_detection_state.h"

#include "processing/states/state_context.h"
#include "processing/states/state_machine.h"

StoreDetectionState& StoreDetectionState::instance() {
    static StoreDetectionState state;
    return state;
}

void StoreDetectionState::process(StateContext& context) {
    // Template id -1 means no candidate, so the record is dropped.
    if (context.record_.template_id == -1) return;
    context.record_.class_code = 5;
    insert_record_sorted(context.records_, context.record_);
}

State* StoreDetectionState::next() { return STATE_FACTORY->create(STORE_RESULTS_STATE); }
