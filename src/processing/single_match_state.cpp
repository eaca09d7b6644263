/*
 * Builds the detection record for the current peak and publishes it, with candidate data, through
 * the context; since matched_ stays false, every visit continues to energy classification.
 */
#include "processing/single_match_state.h"

#include "app/knowledge_base.h"
#include "processing/state_context.h"
#include "processing/state_machine.h"

SingleMatchState& SingleMatchState::instance() {
    static SingleMatchState state;
    return state;
}

void SingleMatchState::process(StateContext& context) {
    const DataSegment& segment = *context.segment_;
    matched_ = false;
    const int candidate_count = 0;
    const double reference = -1.0;

    // Built from a freshly constructed record on each visit.
    DetectionRecord r;
    r.template_id = -1;
    r.time = -1;
    r.scale = 1.0;
    r.error = 0.0;
    r.acceptance = -1.0;
    r.distance = -1.0;
    r.explained_energy = -1.0;
    r.class_code = 5;
    r.fit_kind = 0;
    // Precondition: peaks_ holds at least one peak, as the peak search only moves here when it
    // found one.
    r.channel = static_cast<std::int16_t>(context.peaks_[0].channel);
    r.segment = segment.number_;
    r.interval_first = segment.start_;
    r.interval_last = segment_last_sample(segment);
    r.peak_number = context.peak_count_;
    r.residual_distance = -1.0;
    r.scale_deviation = -1.0;
    r.uncertain = false;
    record_ = r;

    // With no templates, this returns before the context's candidate fields are written, so they
    // keep the previous visit's values.
    if (context.knowledge_base_->templates_.empty()) {
        record_.class_code = 2;
        context.record_ = record_;
        return;
    }

    // Unmatched, without a candidate.
    record_.fit_kind = 0;
    record_.class_code = 5;
    record_.scale = 1.0;
    record_.error = 0.0;
    // Absolute time: peak sample 40 in a segment starting at 1000 gives 1040.
    record_.time = segment.start_ + context.peaks_[0].sample;
    record_.channel = static_cast<std::int16_t>(context.peaks_[0].channel);
    record_.template_id = -1;

    // candidate_count is 0, so this is always false, and reference_energy_ becomes -1, which
    // classification reads as no reference.
    context.several_candidates_ = candidate_count >= 2;
    context.reference_energy_ = reference;
    context.match_channel_ = channel_;
    context.match_position_ = position_;
    context.record_ = record_;
}

State* SingleMatchState::next() {
    return STATE_FACTORY->create(matched_ ? UPDATE_CCT_STATISTICS_STATE : CLASSIFY_BY_ENERGY_STATE);
}
