#include "processing/states/single_match_state.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/exceptions.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/states/state_context.h"
#include "processing/states/state_machine.h"
#include "signal/multichannel_routines.h"

namespace {

// Absolute sample of the template's strongest sample when its peak on
// `channel` lies at `position` of the segment starting at `start`.
std::int64_t template_peak_time(const MotorUnitTemplate& t, int start, int position, int channel) {
    if (channel < 0 || static_cast<std::size_t>(channel) >= t.shape_abs_peaks_.size())
        throw OutOfRangeEx();
    return static_cast<std::int64_t>(start) + position + t.peak_sample() -
           t.shape_abs_peaks_[static_cast<std::size_t>(channel)];
}

// True when the template's sample at its peak on `channel` has the sign of
// the peak (zero counts as positive, as it does for peaks).
bool same_polarity(const MotorUnitTemplate& t, const Peak& peak) {
    const auto c = static_cast<std::size_t>(peak.channel);
    if (peak.channel < 0 || c >= t.shape_.size() || c >= t.shape_abs_peaks_.size())
        throw OutOfRangeEx();
    const std::int32_t at = t.shape_abs_peaks_[c];
    if (at < 0 || static_cast<std::size_t>(at) >= t.shape_[c].size()) throw OutOfRangeEx();
    return (t.shape_[c][static_cast<std::size_t>(at)] >= 0.0) == peak.positive;
}

}  // namespace

SingleMatchState& SingleMatchState::instance() {
    static SingleMatchState state;
    return state;
}

void SingleMatchState::process(StateContext& context) {
    // The state follows a successful peak search within a segment.
    if (context.segment_ == nullptr) throw NullPointerEx();
    if (context.peaks_.empty()) throw InvalidStateEx();

    const DataSegment& segment = *context.segment_;
    const ParameterSet& parameters = *context.parameters_;
    const Peak& first = context.peaks_[0];

    matched_ = false;
    candidate_count_ = 0;
    reference_ = -1.0;
    all_candidates_.clear();
    window_ = parameters.match_window_seconds;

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
    r.channel = static_cast<std::int16_t>(first.channel);
    r.segment = segment.number_;
    r.interval_first = segment.start_;
    r.interval_last = segment_last_sample(segment);
    r.peak_number = context.peak_count_;
    r.residual_distance = -1.0;
    r.scale_deviation = -1.0;
    r.uncertain = false;
    record_ = r;

    const auto& templates = context.knowledge_base_->templates_;
    if (templates.empty()) {
        // Nothing to match against: the peak will make the first template.
        record_.class_code = 2;
        context.record_ = record_;
        return;
    }

    const DataSegment data = residual_segment(context);
    const double k = std::max(parameters.k1, parameters.k2);
    limit_ = k * k;
    const bool two_peaks = context.peaks_.size() >= 2;

    // Attempts 1 to 4: established before single-firing templates, the
    // first peak before the second, with the plain acceptance region.
    struct Attempt {
        int peak_index;
        bool established;
    };
    const Attempt attempts[] = {{0, true}, {1, true}, {0, false}, {1, false}};
    for (const Attempt& attempt : attempts) {
        if (attempt.peak_index == 1 && !two_peaks) continue;
        const CandidateMap candidates =
            find_candidates(context, data, attempt.peak_index, attempt.established);
        if (!candidates.empty() && fit_best_candidate(context, data, candidates, 1.0, 1.0)) {
            matched_ = true;
            break;
        }
    }
    // Attempt 5: everything seen so far, however distant, with a widened
    // region. The copy keeps all_candidates_ intact whatever happens here.
    if (!matched_ && !all_candidates_.empty()) {
        const CandidateMap everything = all_candidates_;
        matched_ = fit_best_candidate(context, data, everything, parameters.relaxed_scale_factor,
                                      parameters.relaxed_error_factor);
    }

    if (matched_) {
        context.template_.assign_kept_copy(known_template(context, record_.template_id), false);
    } else if (!all_candidates_.empty()) {
        // Unmatched, but attributed to the best-scoring candidate; the fit
        // with zero thresholds is never accepted and only yields the scale
        // and error, leaving the template's stored fit alone.
        const TemplateCandidate& best = all_candidates_.begin()->second;
        MotorUnitTemplate& t = known_template(context, best.template_id);
        double scale = 0.0;
        double error = 0.0;
        t.fit(data, best.position, best.channel, 0.0, 0.0, 0.0, scale, error);
        record_.fit_kind = 0;
        record_.class_code = 5;
        record_.scale = scale;
        record_.error = error;
        record_.time = static_cast<std::int32_t>(
            template_peak_time(t, segment.start_, best.position, best.channel));
        record_.channel = static_cast<std::int16_t>(best.channel);
        record_.template_id = best.template_id;
        position_ = best.position;
        channel_ = best.channel;
    } else {
        record_.fit_kind = 0;
        record_.class_code = 5;
        record_.scale = 1.0;
        record_.error = 0.0;
        record_.time = segment.start_ + first.sample;
        record_.channel = static_cast<std::int16_t>(first.channel);
        record_.template_id = -1;
    }

    context.several_candidates_ = candidate_count_ >= 2;
    context.reference_energy_ = reference_;
    context.match_channel_ = channel_;
    context.match_position_ = position_;
    context.record_ = record_;
}

CandidateMap SingleMatchState::find_candidates(StateContext& context, const DataSegment& data,
                                               int peak_index, bool established) {
    if (peak_index < 0 || static_cast<std::size_t>(peak_index) >= context.peaks_.size())
        throw OutOfRangeEx();
    const Peak p = context.peaks_[static_cast<std::size_t>(peak_index)];
    const DataSegment& segment = *context.segment_;
    const int span = context.parameters_->half_span;
    // Only the first search (established templates at the first peak)
    // counts the candidates and sets the reference energy.
    const bool counting = peak_index == 0 && established;
    const double window_samples = window_ * SAMPLE_RATE;

    record_.candidates.clear();
    CandidateMap result;
    for (auto& [id, t] : context.knowledge_base_->templates_) {
        const std::int64_t since =
            static_cast<std::int64_t>(segment.start_) + p.sample - t.last_firing_;
        if (static_cast<double>(std::llabs(since)) > window_samples) continue;
        if (established ? t.firing_count_ == 1 : t.firing_count_ != 1) continue;
        // A template made or matched in this segment is not offered again.
        if (t.segment_ == segment.number_) continue;
        if (counting) {
            ++candidate_count_;
            if (t.updated_ && t.shape_energy_ > reference_) reference_ = t.shape_energy_;
        }
        if (!same_polarity(t, p)) continue;

        double distance = 0.0;
        int position = -1;
        const double score = t.best_match(data, p.sample, p.channel, distance, position, span);
        const TemplateCandidate candidate{t.id_, position, score, p.channel, distance};
        // multimap::insert places an entry after those of equal score.
        all_candidates_.insert({score, candidate});
        if (distance <= limit_) {
            result.insert({score, candidate});
            if (established) record_.candidates.push_back(MatchEntry{t.id_, score, distance});
        }
    }
    return result;
}

bool SingleMatchState::fit_best_candidate(StateContext& context, const DataSegment& data,
                                          const CandidateMap& candidates, double a, double b) {
    const ParameterSet& parameters = *context.parameters_;
    const DataSegment& segment = *context.segment_;
    const double t1 = parameters.k1 * a;
    const double t2 = parameters.k2 * b;
    const double t3 = std::max(a, b) * parameters.k3;

    auto it = candidates.begin();
    bool accepted = false;
    for (; it != candidates.end(); ++it) {
        const TemplateCandidate& c = it->second;
        MotorUnitTemplate& t = known_template(context, c.template_id);
        double scale = 0.0;
        double error = 0.0;
        if (!t.fit(data, c.position, c.channel, t1, t2, t3, scale, error)) continue;

        accepted = true;
        t.segment_ = segment.number_;
        // The template's strongest sample may lie outside the segment; the
        // firing is still counted as inside it.
        const std::int64_t time = std::clamp<std::int64_t>(
            template_peak_time(t, segment.start_, c.position, c.channel), segment.start_,
            segment_last_sample(segment));
        record_.fit_kind = 2;
        record_.class_code = 3;
        record_.scale = scale;
        record_.error = error;
        record_.time = static_cast<std::int32_t>(time);
        record_.channel = static_cast<std::int16_t>(c.channel);
        record_.template_id = t.id_;
        record_.explained_energy = scale * scale * energy(t.shape_);
        position_ = c.position;
        channel_ = c.channel;
        ++it;
        break;
    }
    if (!accepted) return false;

    // A further template that also fits makes the match uncertain. Each of
    // these fits is a real one: an accepted fit stores its scale and error
    // in its template, which later states read.
    for (; it != candidates.end(); ++it) {
        const TemplateCandidate& c = it->second;
        MotorUnitTemplate& t = known_template(context, c.template_id);
        double scale = 0.0;
        double error = 0.0;
        if (t.fit(data, c.position, c.channel, t1, t2, t3, scale, error)) record_.uncertain = true;
    }
    return true;
}

State* SingleMatchState::next() {
    return STATE_FACTORY->create(matched_ ? UPDATE_CCT_STATISTICS_STATE : CLASSIFY_BY_ENERGY_STATE);
}
