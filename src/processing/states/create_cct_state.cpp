#include "processing/states/create_cct_state.h"

#include <cstdint>
#include <utility>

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
    context.template_.assign_kept_copy(t, false);
    if (context.parameters_->keep_template_trail) context.results_->add_to_template_trail(t);
    const std::int32_t id = t.id_;
    MotorUnitTemplate& stored = context.knowledge_base_->templates_[id];
    stored = std::move(t);

    const Peak& peak = context.peak_;
    DetectionRecord& r = context.record_;
    r.template_id = stored.id_;
    r.new_template = true;
    r.class_code = 2;
    r.time = context.segment_->start_ + stored.peak_sample() + peak.sample -
             stored.shape_abs_peaks_[static_cast<std::size_t>(peak.channel)];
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
