/*
 * Scores a match and picks the next state. The firing time is clamped into the segment and the
 * template's interval statistics are updated. The residual is then measured against the full shape
 * and the core, and the record's distances, acceptance and reason codes are filled. Last,
 * skip_update_ is set. next() reads skip_update_, so it must be called after process() on the same
 * instance.
 */
#include "processing/states/update_cct_statistics_state.h"

#include <algorithm>
#include <cmath>

#include "processing/templates/motor_unit_template.h"
#include "processing/states/state_context.h"
#include "processing/states/state_machine.h"

UpdateCCTStatisticsState& UpdateCCTStatisticsState::instance() {
    static UpdateCCTStatisticsState state;
    return state;
}

void UpdateCCTStatisticsState::process(StateContext& context) {
    const ParameterSet& parameters = *context.parameters_;
    const DataSegment& segment = *context.segment_;
    DetectionRecord& r = context.record_;
    MotorUnitTemplate& t = known_template(context, r.template_id);

    // A template placed partly before (or after) the segment still fires
    // inside it.
    const int last = segment_last_sample(segment);
    if (r.time < segment.start_) r.time = segment.start_;
    if (r.time > last) r.time = last;

    t.update_ipi_statistics(r.time, segment.number_);
    t.peak_number_ = context.peak_count_;

    const DataSegment data = residual_segment(context);
    const double s = r.scale;
    const double d1 = t.residual_distance(data, context.match_position_, context.match_channel_, s);
    const double d2 = t.residual_distance_scaled(data, context.match_position_, s);
    // The smaller distance decides the update. For example, d1 = 1.3 and d2 = 0.9 give d = 0.9.
    const double d = std::min(d1, d2);

    const int n = t.skipped_updates_;
    // n = 8 skips give allowance 0.2 × 3 = 0.6, so a firing is skipped only above 1.6 ×
    // update_ceiling. For n ≤ 5 the plain ceiling holds.
    const double allowance = n > 5 ? 0.2 * (n - 5) : 0.0;
    skip_update_ = d > (1.0 + allowance) * parameters.update_ceiling;

    r.scale_deviation = std::fabs(s - 1.0);
    r.residual_distance = d;

    // Acceptance is judged on the full-shape distance, not the smaller one.
    const double acceptance = d1 / (parameters.cert_k2 * parameters.cert_k2) +
                              (s - 1.0) * (s - 1.0) / (parameters.cert_k1 * parameters.cert_k1);
    if (r.candidates.size() >= 2) r.reason_codes.insert(2);
    if (bound_has_energy(context)) r.reason_codes.insert(3);
    // Code 6 means the point lies inside the ellipse. For example, d1 = 0.5 k2² and s − 1 = 0.5 k1
    // give 0.5 + 0.25 = 0.75, which is below 1.
    if (acceptance < 1.0) r.reason_codes.insert(6);
    r.acceptance = acceptance;
    r.distance = d;

    if (skip_update_) {
        // Each further skip widens the ceiling for this template's next match.
        ++t.skipped_updates_;
        if (parameters.keep_template_trail) context.results_->add_to_template_trail(t);
    } else {
        t.skipped_updates_ = 0;
    }
}

State* UpdateCCTStatisticsState::next() {
    return STATE_FACTORY->create(skip_update_ ? SUBTRACT_CCTI_AND_ENERGY_CHECK_STATE : UPDATE_CCT_STATE);
}
