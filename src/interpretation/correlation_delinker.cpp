#include "interpretation/correlation_delinker.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/candidate_train.h"
#include "interpretation/chain_record.h"
#include "interpretation/correlator.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "model/process_values.h"
#include "params/parameter_set.h"
#include "processing/states/results.h"
#include "processing/templates/template_trail.h"
#include "processing/tracking/run.h"
#include "signal/multichannel_routines.h"
#include "signal/vector_routines.h"

namespace {

// The mean of two samples, truncated toward zero. The sum is taken in 64
// bits so that two large sample indices cannot wrap.
std::int32_t truncated_mean(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>((std::int64_t{a} + std::int64_t{b}) / 2);
}

bool contains(const std::map<std::int32_t, std::set<std::int32_t>>& sets, std::int32_t key, std::int32_t value) {
    const auto it = sets.find(key);
    return it != sets.end() && it->second.count(value) != 0;
}

}  // namespace

CorrelationDelinker::CorrelationDelinker() : CorrelationDelinker(RUN_CONTEXT) {}

CorrelationDelinker::CorrelationDelinker(KnowledgeBase* knowledge_base) : knowledge_base_(knowledge_base) {}

CorrelationDelinker::~CorrelationDelinker() = default;

void CorrelationDelinker::process() {
    if (knowledge_base_ == nullptr || knowledge_base_->parameters_ == nullptr) throw NullPointerEx();
    KnowledgeBase& kb = *knowledge_base_;

    min_valid_firings_ = kb.parameters_->min_valid_per_unit;
    select_groups(kb);
    merge_threshold_ = kb.parameters_->merge_threshold;

    const TrainPairs pairs = collect_train_pairs(trains_);
    // Without a long chain there is nothing to regroup: the run context
    // keeps its trains.
    if (pairs.empty()) return;
    compute_links(pairs, kb);
    regroup(kb);
}

void CorrelationDelinker::select_groups(const KnowledgeBase& knowledge_base) {
    trains_.clear();
    for (const auto& [id, chain] : knowledge_base.chain_records_) {
        if (valid_firing_count(*chain) < min_valid_firings_) continue;
        for (CandidateTrain* train : knowledge_base.candidate_trains_) trains_.emplace_back(train);
        return;
    }
}

CorrelationDelinker::TrainPairs CorrelationDelinker::collect_train_pairs(
    const std::list<RefPtr<CandidateTrain>>& trains) {
    TrainPairs pairs;
    for (const RefPtr<CandidateTrain>& train : trains) {
        const std::vector<ChainRecord*>& chains = train->chains_;
        if (chains.empty()) continue;
        pairs[chains.front()->id_];
        for (std::size_t i = 0; i < chains.size(); ++i) {
            if (valid_firing_count(*chains[i]) < min_valid_firings_) continue;
            // A long member stays in the step even when no other member of
            // its train is long: it is then linked to nothing and ends in a
            // train of its own instead of vanishing.
            std::set<std::int32_t>& partners = pairs[chains[i]->id_];
            for (std::size_t j = 0; j < chains.size(); ++j) {
                if (j == i || valid_firing_count(*chains[j]) < min_valid_firings_) continue;
                partners.insert(chains[j]->id_);
            }
        }
        for (const ChainRecord* chain : chains) {
            if (valid_firing_count(*chain) < min_valid_firings_) continue;
            std::set<std::int32_t> ids = chain->template_ids_;
            ids.insert(chain->id_);
            member_ids_[chain->id_] = ids;
        }
    }
    return pairs;
}

void CorrelationDelinker::compute_links(const TrainPairs& pairs, const KnowledgeBase& knowledge_base) {
    const SegmentTables tables = build_segment_tables(knowledge_base);
    static const std::set<std::int32_t> no_members;
    auto members_of = [&](std::int32_t id) -> const std::set<std::int32_t>& {
        const auto it = member_ids_.find(id);
        return it == member_ids_.end() ? no_members : it->second;
    };

    for (const auto& [a, partners] : pairs) {
        chain_ids_.insert(a);
        for (std::int32_t b : partners) {
            chain_ids_.insert(b);
            if (knowledge_base.template_trails_ == nullptr) throw NullPointerEx();
            double best = -1.0;
            for (std::int32_t y : members_of(b))
                for (std::int32_t x : members_of(a))
                    best = std::max(best, template_correlation(*knowledge_base.template_trails_, tables.spans,
                                                               tables.centres, x, y));
            if (best >= 0.0) store_link(best, b, a);
        }
    }
}

CorrelationDelinker::SegmentTables CorrelationDelinker::build_segment_tables(const KnowledgeBase& knowledge_base) {
    const Run* run = knowledge_base.current_run_;
    if (run == nullptr || run->results_.get() == nullptr) throw NullPointerEx();
    const Results& results = *run->results_;

    SegmentTables tables;
    for (const DetectionRecord& r : results.records_)
        tables.centres[r.segment] = truncated_mean(r.interval_first, r.interval_last);

    // Keyed by the detection's own unit, and without the certainty test's
    // rival-template flag: new templates and every well-fitted firing count.
    std::map<std::int32_t, std::set<std::int32_t>> segments;
    for (const auto& [unit, entry] : results.track_entries_) {
        for (const Detection* d : entry.track_.detections_) {
            const bool fitted = (d->class_code == 0 || d->class_code == 3) && d->acceptance < 1.0;
            if (d->class_code == 2 || fitted) segments[d->unit_id].insert(d->segment);
        }
    }
    for (const auto& [id, s] : segments) tables.spans[id] = {*s.begin(), *s.rbegin()};
    return tables;
}

double CorrelationDelinker::template_correlation(const TemplateTrailMap& trails, const TemplateSpans& spans,
                                                 const SegmentCentres& centres, std::int32_t x, std::int32_t y) {
    const std::int32_t t = overlap_centre(spans, centres, x, y);
    const MultiChannelSignal& X = trails.closest_template(x, t).shape_;
    const MultiChannelSignal& Y = trails.closest_template(y, t).shape_;

    const std::vector<double> c_k = Correlator().correlate(Y, X, 0);
    if (c_k.empty()) return -1.0;
    const int k = first_max_index(c_k);
    const double c = c_k[static_cast<std::size_t>(k)];

    const int n_x = sample_count(X);
    const MultiChannelSignal y_s = shift_template(k, Y, n_x);

    // Y's shift has X's length, and the correlation has already made sure
    // that it has at least X's channels.
    double along = 0.0;
    for (std::size_t ch = 0; ch < X.size(); ++ch) {
        const std::size_t n = std::min(X[ch].size(), y_s[ch].size());
        for (std::size_t i = 0; i < n; ++i) along += X[ch][i] * y_s[ch][i];
    }
    const double r = along / energy(X);

    // The correlation is worth most when y has about x's amplitude; a
    // smaller or larger copy scores less, a reversed one nothing.
    double v = 0.0;
    if (r < 0.0 || std::isnan(r))
        v = 0.0;
    else if (r < 0.75)
        v = (c * r) * 1.3333333333333333;
    else if (r <= 1.25)
        v = c;
    else
        v = (c * 1.25) / r;

    // Only a y at least as long as x is compared.
    if (n_x > sample_count(Y)) return -1.0;
    // A computed link is never exactly zero.
    if (v == 0.0) v = FLT_MIN;
    return v;
}

std::int32_t CorrelationDelinker::overlap_centre(const TemplateSpans& spans, const SegmentCentres& centres,
                                                 std::int32_t x, std::int32_t y) {
    auto span_of = [&](std::int32_t id) {
        const auto it = spans.find(id);
        return it == spans.end() ? std::pair<std::int32_t, std::int32_t>{0, 0} : it->second;
    };
    auto centre_of = [&](std::int32_t segment) {
        const auto it = centres.find(segment);
        return it == centres.end() ? 0 : it->second;
    };
    const auto [first_x, last_x] = span_of(x);
    const auto [first_y, last_y] = span_of(y);
    const std::int32_t s = std::max(first_x, first_y);
    const std::int32_t e = std::min(last_x, last_y);
    return truncated_mean(centre_of(s), centre_of(e));
}

void CorrelationDelinker::store_link(double v, std::int32_t i, std::int32_t j) {
    const std::int32_t lo = std::min(i, j);
    const std::int32_t hi = std::max(i, j);
    double stored = 0.0;
    const auto row = links_.find(lo);
    if (row != links_.end()) {
        const auto it = row->second.find(hi);
        if (it != row->second.end()) stored = it->second.value;
    }
    if (v > stored) {
        links_[lo][hi] = Link{v, LinkState::Open};
        link_refs_[hi].insert(lo);
    }
    linked_[lo].insert(hi);
    linked_[hi].insert(lo);
}

void CorrelationDelinker::regroup(KnowledgeBase& knowledge_base) {
    set_up_groups();
    merge_groups();
    collect_final_groups();
    make_trains();
    publish_trains(knowledge_base);
}

void CorrelationDelinker::set_up_groups() {
    for (std::int32_t id : chain_ids_) groups_[id] = {id};

    for (std::int32_t id : chain_ids_) {
        if (links_.count(id) != 0 || link_refs_.count(id) != 0) continue;
        std::set<std::int32_t>& c = conflicts_[id];
        for (std::int32_t other : chain_ids_)
            if (other != id) c.insert(other);
    }

    // Two chains conflict when no link was computed between them.
    for (const auto& [id, partners] : linked_) {
        for (std::int32_t other : chain_ids_)
            if (other != id && partners.count(other) == 0) conflicts_[id].insert(other);
    }
}

void CorrelationDelinker::merge_groups() {
    static const std::set<std::int32_t> none;
    auto set_of = [](const std::map<std::int32_t, std::set<std::int32_t>>& sets,
                     std::int32_t id) -> const std::set<std::int32_t>& {
        const auto it = sets.find(id);
        return it == sets.end() ? none : it->second;
    };

    for (;;) {
        // The strongest open link; the first in (lo, hi) order keeps a tie.
        double best = 0.0;
        Link* chosen = nullptr;
        std::int32_t lo = 0;
        std::int32_t hi = 0;
        for (auto& [l, row] : links_) {
            for (auto& [h, link] : row) {
                if (link.state != LinkState::Open || !(link.value > best)) continue;
                best = link.value;
                chosen = &link;
                lo = l;
                hi = h;
            }
        }
        if (chosen == nullptr || best < merge_threshold_ || best <= 0.0) return;

        std::set<std::int32_t> group = set_of(groups_, lo);
        group.insert(set_of(groups_, hi).begin(), set_of(groups_, hi).end());
        group.insert(lo);
        group.insert(hi);
        for (std::int32_t m : group) groups_[m] = group;

        std::set<std::int32_t> conflicts = set_of(conflicts_, lo);
        conflicts.insert(set_of(conflicts_, hi).begin(), set_of(conflicts_, hi).end());
        for (std::int32_t m : group) conflicts_[m] = conflicts;
        for (std::int32_t c : conflicts) conflicts_[c].insert(group.begin(), group.end());

        // Forbidden first, then consumed: a pair that ended in one group is
        // consumed even when it also conflicts.
        for (std::int32_t id : chain_ids_) {
            const auto row = links_.find(id);
            if (row != links_.end()) {
                for (auto& [h, link] : row->second)
                    if (contains(groups_, id, h)) link.state = LinkState::Consumed;
            }
            const auto refs = link_refs_.find(id);
            if (refs == link_refs_.end()) continue;
            for (std::int32_t l : refs->second) {
                Link& link = links_.at(l).at(id);
                if (contains(conflicts_, id, l)) link.state = LinkState::Forbidden;
                if (contains(groups_, id, l)) link.state = LinkState::Consumed;
            }
        }
        // The chosen pair is now one group; this keeps the loop moving even
        // for a pair outside `chain_ids_`.
        chosen->state = LinkState::Consumed;
    }
}

void CorrelationDelinker::collect_final_groups() {
    final_groups_.clear();
    for (const auto& [id, group] : groups_)
        if (!group.empty()) final_groups_.insert(group);
}

void CorrelationDelinker::make_trains() {
    // A chain that several trains hold is taken from the last of them.
    std::map<std::int32_t, ChainRecord*> by_id;
    for (const RefPtr<CandidateTrain>& train : trains_)
        for (ChainRecord* chain : train->chains_) by_id[chain->id_] = chain;

    std::list<RefPtr<CandidateTrain>> made;
    for (const std::set<std::int32_t>& group : final_groups_) {
        made.push_back(RefPtr<CandidateTrain>::adopt(new CandidateTrain()));
        for (std::int32_t id : group) {
            const auto it = by_id.find(id);
            if (it == by_id.end()) throw NotFoundEx();
            made.back()->add_chain(it->second);
        }
    }
    trains_.swap(made);
}

void CorrelationDelinker::publish_trains(KnowledgeBase& knowledge_base) {
    // The run context's list takes references of its own before it gives up
    // the old ones, so a train in both lists survives the swap.
    std::list<CandidateTrain*> old;
    old.swap(knowledge_base.candidate_trains_);
    for (const RefPtr<CandidateTrain>& train : trains_) {
        train->add_ref();
        knowledge_base.candidate_trains_.push_back(train.get());
    }
    for (CandidateTrain* train : old) train->release();
}
