/*
 * Runs only when a firing was judged close enough to change its template. The residual data is
 * averaged into the stored template, a copy may go to the trail, and the reference energy may
 * rise. Subtraction follows.
 */
#include "processing/states/update_cct_state.h"

#include "processing/templates/motor_unit_template.h"
#include "processing/states/state_context.h"
#include "processing/states/state_machine.h"

UpdateCCTState& UpdateCCTState::instance() {
    static UpdateCCTState state;
    return state;
}

void UpdateCCTState::process(StateContext& context) {
    const DataSegment data = residual_segment(context);
    MotorUnitTemplate& t = known_template(context, context.record_.template_id);
    t.add_firing(data, context.match_position_, context.match_channel_);
    // The trail gets the template as it stands after this firing.
    if (context.parameters_->keep_template_trail) context.results_->add_to_template_trail(t);
    if (t.shape_energy_ > context.reference_energy_) context.reference_energy_ = t.shape_energy_;
    context.record_.class_code = 0;
}

State* UpdateCCTState::next() { return STATE_FACTORY->create(SUBTRACT_CCTI_AND_ENERGY_CHECK_STATE); }
