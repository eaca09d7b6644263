#include "umax/um_processor.h"

#include <iterator>
#include <utility>
#include <vector>

#include "app/knowledge_base.h"
#include "model/exceptions.h"
#include "model/motor_unit_train.h"
#include "model/process_values.h"
#include "params/parameter_set.h"
#include "signal/multichannel_routines.h"
#include "umax/maximum_likelihood_filter.h"
#include "umax/partitioner.h"
#include "umax/pta_filter.h"
#include "umax/template_lookup.h"

namespace {

// The unit's entry, 0.0 when it has none; never adds one.
double value_or_zero(const std::map<std::int32_t, double>& m, std::int32_t unit) {
    const auto it = m.find(unit);
    return it == m.end() ? 0.0 : it->second;
}

}  // namespace

UMProcessor::UMProcessor() = default;

UMProcessor::~UMProcessor() = default;

MotorUnitTrain* UMProcessor::process(MotorUnitTrain* train, double weight, const std::map<int, int>& ipi_curve) {
    KnowledgeBase* kb = RUN_CONTEXT;
    if (kb == nullptr || kb->parameters_ == nullptr || train == nullptr) throw NullPointerEx();

    if (!keep_setup_ || !set_up_) {
        setup(*kb);
        set_up_ = true;
    }
    min_prob_ = kb->parameters_->umax_min_prob;
    candidate_firings_.clear();
    train_id_ = train->id_;
    if (kb->best_detections_.empty()) return nullptr;

    classify(*kb, train);

    PTAFilter pta(&candidate_firings_, ipi_curve);
    pta.apply(candidate_firings_);

    std::vector<std::vector<Detection>> blocks;
    Partitioner partitioner(&candidate_firings_, &blocks, weight);

    auto* grown = new MotorUnitTrain(train_id_);
    MaximumLikelihoodFilter filter(weight, &blocks, grown);
    filter.run();
    return grown;
}

void UMProcessor::setup(KnowledgeBase& kb) {
    unit_prob_limits_.clear();
    relative_amplitudes_.clear();
    if (kb.best_detections_.empty()) return;

    std::map<std::int32_t, double> amplitudes;
    for (const auto& [unit, detections] : kb.best_detections_) {
        // A unit without a template gets the default one: its empty shape
        // counts -1.0.
        amplitudes[unit] = max_value(template_inserting_default(kb, unit).shape_);
    }
    double max = amplitudes.begin()->second;
    double min = max;
    for (const auto& [unit, a] : amplitudes) {
        if (a > max) max = a;
        if (a < min) min = a;
    }

    if (kb.parameters_ == nullptr) throw NullPointerEx();
    const double m = kb.parameters_->umax_min_prob;
    for (const auto& [unit, a] : amplitudes) {
        // All units equally strong: 0/0 would give a NaN limit that no
        // candidate passes, so every unit sits at the bottom of the range.
        const double fraction = max == min ? 0.0 : (a - min) / (max - min);
        unit_prob_limits_[unit] = fraction * ((m + 0.001) - m) + m;
        // With max 0 this is NaN or -inf; either fails the half-strength
        // test below, so the unit falls back to `umax_min_prob`.
        relative_amplitudes_[unit] = (1.0 / max) * a;
    }
}

void UMProcessor::classify(KnowledgeBase& kb, MotorUnitTrain* train) {
    const std::set<std::int32_t> members = collect_member_ids(train);
    add_unit_detections(train);
    gate_members(kb, members);
    select_best_per_group();
}

std::set<std::int32_t> UMProcessor::collect_member_ids(const MotorUnitTrain* train) const {
    std::set<std::int32_t> ids;
    for (const Detection* d : train->track_.detections_) ids.insert(d->initial_unit_id);
    return ids;
}

void UMProcessor::add_unit_detections(MotorUnitTrain* train) {
    for (Detection* d : train->track_.detections_) {
        d->flag_a = 1;
        d->flag_b = 0;
        d->unit_id = train_id_;
        d->second_unit_id = train_id_;
        candidate_firings_.emplace(d->time, *d);
    }
}

void UMProcessor::gate_members(KnowledgeBase& kb, const std::set<std::int32_t>& members) {
    for (const std::int32_t id : members) {
        const auto it = kb.best_detections_.find(id);
        if (it != kb.best_detections_.end()) gate_member(it->second);
    }
}

void UMProcessor::gate_member(std::map<std::int32_t, Detection>& unit) {
    for (auto& [time, d] : unit) {
        d.unit_id = train_id_;
        d.second_unit_id = train_id_;
        d.flag_a = 0;
        d.flag_b = 1;
        d.promoted = 0;
        if (d.certainty > member_limit(d)) candidate_firings_.emplace(d.time, d);
    }
}

double UMProcessor::member_limit(const Detection& d) const {
    const double r = value_or_zero(relative_amplitudes_, d.initial_unit_id);
    const double u = value_or_zero(unit_prob_limits_, d.initial_unit_id);
    // Units at least half as strong as the strongest get their own limit.
    double threshold = r >= 0.5 ? u : min_prob_;
    if (threshold < 0.0 || threshold > 1.0) threshold = 0.2;
    // With a single unit there is no ranking to go by.
    if (unit_prob_limits_.size() == 1) return 0.5;
    return threshold;
}

void UMProcessor::select_best_per_group() {
    // The losers are erased where they stand: copying the winners out and
    // back cost a copy and an allocation per firing.
    auto it = candidate_firings_.begin();
    while (it != candidate_firings_.end()) {
        const auto group_end = candidate_firings_.upper_bound(it->first);
        // A train's own firing outranks every member candidate; among equal
        // scores the earlier entry (own firings were put in first) wins.
        auto best = it;
        double best_score = best->second.flag_b == 0 ? 1.0 : best->second.certainty;
        for (auto j = std::next(it); j != group_end; ++j) {
            const double s = j->second.flag_b == 0 ? 1.0 : j->second.certainty;
            if (s > best_score) {
                best = j;
                best_score = s;
            }
        }
        // Only the top entry is tried: when it fails, the time is lost.
        const bool keep = best->second.certainty > min_prob_;
        while (it != group_end) {
            if (it == best && keep) {
                ++it;
            } else {
                it = candidate_firings_.erase(it);
            }
        }
    }
}
