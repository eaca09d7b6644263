#include "processing/states/create_cct_state.h"

#include "app/knowledge_base.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/states/state_context.h"
#include "processing/states/state_machine.h"

CreateCCTState& CreateCCTState::instance() {
    static CreateCCTState state;
    return state;
}

void CreateCCTState::process(StateContext& context) {
    const DataSegment data = residual_segment(context);
    MotorUnitTemplate t(data);
    t.peak_number_ = context.peak_count_;
    t.skipped_updates_ = 0;
    context.template_ = t;
    if (context.parameters_->keep_template_trail) context.results_->add_to_template_trail(t);
    context.knowledge_base_->templates_[t.id_] = t;

    const Peak& peak = context.peak_;
    DetectionRecord& r = context.record_;
    r.template_id = t.id_;
    r.new_template = true;
    r.class_code = 2;
    r.time = context.segment_->start_ + t.peak_sample() + peak.sample -
             t.shape_abs_peaks_[static_cast<std::size_t>(peak.channel)];
    // The template was cut from this very residual, so it is removed whole.
    // A record left by a failed double strike still says "fitted" and
    // carries the first template's scale; without this reset the new
    // template would be subtracted at that scale.
    r.fit_kind = 0;
    r.reason_codes.insert(5);
    r.acceptance = static_cast<double>(r.reason_codes.size());
    r.distance = 0.0;

    context.match_channel_ = peak.channel;
    context.match_position_ = peak.sample;
}

State* CreateCCTState::next() { return STATE_FACTORY->create(SUBTRACT_CCTI_AND_ENERGY_CHECK_STATE); }
