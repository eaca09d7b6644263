#include "interpretation/motor_unit_analyzer.h"

#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <utility>

#include "app/knowledge_base.h"
#include "interpretation/correlator.h"
#include "interpretation/cross_probability_generator.h"
#include "model/candidate_unit.h"
#include "model/console.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "model/track.h"
#include "platform/atomic_output_file.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/templates/template_trail.h"
#include "signal/data_segment.h"
#include "signal/multichannel_routines.h"
#include "signal/recording_data.h"
#include "signal/vector_routines.h"

namespace {

KnowledgeBase* checked(KnowledgeBase* knowledge_base) {
    if (knowledge_base == nullptr) throw NullPointerEx();
    return knowledge_base;
}

// The correlation maximum c banded by the amplitude ratio, in float: kept
// within 0.75 .. 1.25, scaled by 1.25 / ratio above, by ratio / 0.75 below
// (written as a product with 1.3333334f), and 0 for a negative ratio or one
// that is not a number (a template without energy gives 0 / 0).
float banded_similarity(float c, float ratio) {
    if (ratio >= 0.75f && ratio <= 1.25f) return c;
    if (ratio > 1.25f) return c * 1.25f / ratio;
    if (ratio >= 0.0f) return (ratio * c) * 1.3333334f;
    return 0.0f;
}

}  // namespace

MotorUnitAnalyzer::MotorUnitAnalyzer(KnowledgeBase* knowledge_base)
    : knowledge_base_(checked(knowledge_base)), run_tag_(knowledge_base->run_tag_) {}

void MotorUnitAnalyzer::collect_units() {
    for (const auto& [id, unit] : knowledge_base_->candidate_units_) {
        if (unit->run_tag_ != run_tag_ || unit->track_.detections_.empty()) continue;
        // A multimap inserts after the equal keys already there, so units
        // with the same first firing keep their ascending id order.
        tracks_by_first_firing_.emplace(static_cast<double>(unit->track_.detections_.front()->time), &unit->track_);
    }
}

bool MotorUnitAnalyzer::write_trail(const std::string& name, int w) {
    std::vector<std::int32_t> ids;
    std::set<std::int32_t> seen;
    for (const auto& [time, track] : tracks_by_first_firing_)
        for (const Detection* d : track->detections_)
            if (seen.insert(d->initial_unit_id).second) ids.push_back(d->initial_unit_id);

    // The record writers report nothing themselves; the commit checks the
    // stream's error indicator and the close. An exception from a record
    // leaves with `out`, which removes the unfinished file.
    platform::AtomicOutputFile out(name);
    std::string error;
    bool written = out.open(error);
    if (written) {
        TrailRecord::write_header(out.file(), static_cast<std::uint32_t>(ids.size()));
        if (knowledge_base_->template_trails_ != nullptr) knowledge_base_->template_trails_->write(out.file(), ids);
        written = out.commit(error);
    }
    // The analysis does not depend on the file: losing it must not lose the
    // similarities, lags and candidates that utility maximization needs.
    if (!written) print_error_line("Cannot write the template trail file " + name + ": " + error);
    analyse_templates(w);
    return written;
}

const MultiChannelSignal& MotorUnitAnalyzer::get_surface_signal() const {
    if (knowledge_base_->recording_ == nullptr) throw NullPointerEx();
    return knowledge_base_->recording_->upsampled_;
}

void MotorUnitAnalyzer::analyse_templates(int w) {
    const std::vector<std::int32_t> kept = collect_passing_units();
    for (const std::int32_t id : kept) {
        // A kept id was updated by a firing, so its template exists; look it
        // up without adding a placeholder to the run context.
        const auto found = knowledge_base_->templates_.find(id);
        if (found == knowledge_base_->templates_.end()) throw NotFoundEx();
        extracted_templates_[id] = extract_template(found->second, w);
    }
    correlate_all();
    // Utility maximization reads a lag table even for a single unit; an id
    // listed twice counts twice and gets no such entry.
    if (kept.size() == 1) lags_[0] = {{0, 0}};
    knowledge_base_->template_lags_ = lags_;
}

std::vector<std::int32_t> MotorUnitAnalyzer::collect_passing_units() {
    std::vector<std::int32_t> kept;
    for (const auto& [id, unit] : knowledge_base_->candidate_units_) {
        const std::vector<std::int32_t> passing = check_trail_occurrences(unit->track_);
        kept.insert(kept.end(), passing.begin(), passing.end());
    }
    return kept;
}

std::vector<std::int32_t> MotorUnitAnalyzer::check_trail_occurrences(const Track& track) {
    std::map<std::int32_t, int> updates;
    for (const Detection* d : track.detections_)
        if (d->class_code == 0) ++updates[d->initial_unit_id];
    // Most updates first; the map's ascending ids break ties.
    std::vector<std::pair<std::int32_t, int>> order(updates.begin(), updates.end());
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });

    std::vector<std::int32_t> passing;
    const TemplateTrailMap* trails = knowledge_base_->template_trails_;
    for (const auto& [id, count] : order) {
        const int m = min_trail_updates();
        std::cout << "MAP min updates: " << m << std::endl;
        const std::size_t n = trails != nullptr ? trails->version_count(id) : 0;
        std::cout << "ZUK# " << id << " has " << n << " instances in Template Trail." << "\t";
        if (n < static_cast<std::size_t>(m)) {
            std::cout << "insufficient occurrences." << std::endl;
            continue;
        }
        std::cout << "PASS!" << std::endl;
        knowledge_base_->surface_records_.push_back(std::set<std::int32_t>{id});
        passing.push_back(id);
    }
    return passing;
}

int MotorUnitAnalyzer::min_trail_updates() {
    const std::vector<DataSegment*>& segments = knowledge_base_->active_segments_;
    if (segments.empty()) throw InvalidStateEx();
    // Written as a product with 2e-5, not a division by the sample rate: the
    // thresholds below are met on these bits.
    const double d = (segments.back()->start_ - segments.front()->start_) * 2e-5 + 0.5;
    std::cout << "contraction is approximately " << d << " s" << std::endl;
    if (d >= 0.0 && d < 40.0) return 2;
    if (d >= 40.0 && d < 50.0) return 4;
    return 6;
}

MultiChannelSignal MotorUnitAnalyzer::extract_template(const MotorUnitTemplate& t, int w) {
    // A negative semi-width would ask for a window of negative length.
    if (w < 0) throw OutOfRangeEx();
    const MultiChannelSignal& waveform = t.waveform_;
    const long long p = argmax_abs_sample(waveform);
    const long long length = sample_count(waveform);
    const long long first = std::max(p - w, 0LL);
    long long last = p + w;
    if (last >= length) last = length;
    return extract_interval(waveform, Interval{static_cast<int>(first), static_cast<int>(last), false});
}

void MotorUnitAnalyzer::correlate_all() {
    for (const auto& [u, t_u] : extracted_templates_) best_similarity(u, t_u);
}

void MotorUnitAnalyzer::best_similarity(std::int32_t u, const MultiChannelSignal& t_u) {
    for (const auto& [o, t_o] : extracted_templates_) {
        std::int32_t lag = 0;
        const double s = template_similarity(t_o, t_u, u, o, lag);
        if (o == u) continue;
        knowledge_base_->pair_similarity_[o][u] = s;
        lags_[o][u] = lag;
    }
}

double MotorUnitAnalyzer::template_similarity(const MultiChannelSignal& t_o, const MultiChannelSignal& t_u,
                                              std::int32_t u, std::int32_t o, std::int32_t& lag) {
    const std::vector<double> c = Correlator().correlate(t_o, t_u, 0);
    // The ratio's numerator at every shift, computed once for the table and
    // for the ratio at the best shift.
    const std::vector<double> numerators = shifted_inner_products(t_o, t_u, c.size());
    CrossProbabilityGenerator(knowledge_base_, c, TRAIL_TOLERANCE).generate_from(numerators, t_u, u, o);
    if (c.empty()) {
        lag = 0;
        return 0.0;
    }
    const int k_best = first_max_index(c);
    const float c_best = static_cast<float>(c[k_best]);
    lag = k_best - argmax_sample(t_o) - sample_count(t_u) + argmax_sample(t_u) + 1;
    const float ratio = static_cast<float>(numerators[k_best] / inner_product(t_u, t_u));
    // The float result widened, never recomputed in double: later stages
    // compare it with their own thresholds.
    return static_cast<double>(banded_similarity(c_best, ratio));
}
