/*
 * Folds the run's short chains (QMUs) into candidate trains in two calls that must come in this
 * order: collect fills qmu_chains_, qmu_ids_ and pair_scores_, and merge then ranks those scores
 * in score_index_. A pair scores 0.0 when the merged firings would crowd, and otherwise the best
 * two-way template similarity to a member chain. After each merge every score is redone, and the
 * merge loop stops once the best score is not above threshold_. Templates are fetched once per
 * unit into templates_.
 */
#include "interpretation/qmu_merger.h"

#include <algorithm>
#include <list>

#include "app/knowledge_base.h"
#include "interpretation/candidate_train.h"
#include "interpretation/chain_record.h"
#include "interpretation/correlator.h"
#include "model/exceptions.h"
#include "model/track.h"
#include "params/parameter_set.h"
#include "processing/templates/template_trail.h"
#include "signal/multichannel_routines.h"
#include "signal/vector_routines.h"

// Worked values for c = 0.8: a ratio of 1.1 keeps 0.8; a ratio of 2.5 gives 0.8 * 1.25 / 2.5 =
// 0.4; a ratio of 0.5 gives 0.5 * 0.8 * 1.3333334 ≈ 0.533.
float similarity_band(float ratio, float c) {
    if (ratio >= 0.75f && ratio <= 1.25f) return c;
    if (ratio > 1.25f) return c * 1.25f / ratio;
    if (ratio >= 0.0f) return (ratio * c) * 1.3333334f;
    return 0.0f;  // negative, or NaN (no comparison above holds)
}

float directional_similarity(const MultiChannelSignal& p, const MultiChannelSignal& r) {
    const int n = sample_count(r);
    if (sample_count(p) == 0 || n == 0) return 0.0f;
    const std::vector<double> c_k = Correlator().correlate(p, r, 0);
    if (c_k.empty()) return 0.0f;
    const int k = first_max_index(c_k);
    const float c = static_cast<float>(c_k[static_cast<std::size_t>(k)]);
    const MultiChannelSignal p_s = shift_template(k, p, n);
    // The quotient is normalised by r's energy, not p's, so swapping p and r changes the result;
    // that is why template_similarity tries both directions.
    const float ratio = static_cast<float>(inner_product(p_s, r) / inner_product(r, r));
    return similarity_band(ratio, c);
}

QmuMerger::QmuMerger(KnowledgeBase* knowledge_base, float threshold)
    : threshold_(threshold), knowledge_base_(knowledge_base) {
    if (knowledge_base_ == nullptr || knowledge_base_->parameters_ == nullptr) throw NullPointerEx();
}

QmuMerger::~QmuMerger() = default;

void QmuMerger::collect() {
    qmu_ids_ = select_qmus();
    if (!qmu_ids_.empty()) score_all_pairs(qmu_ids_);
}

std::set<std::int32_t> QmuMerger::select_qmus() {
    const KnowledgeBase& kb = *knowledge_base_;
    // A short chain that already heads or belongs to a train is grouped:
    // taking it again would put its detections into two candidate units.
    std::set<const ChainRecord*> in_trains;
    for (const CandidateTrain* train : kb.candidate_trains_)
        in_trains.insert(train->chains_.begin(), train->chains_.end());

    std::set<std::int32_t> ids;
    // A chain qualifies only with a detection, the current run tag, fewer valid firings than
    // min_valid_per_unit and no train. With a minimum of 5, a chain with 4 valid firings
    // qualifies. qmu_chains_ is keyed by the chain's id_, the id that later lookups use.
    for (const auto& [key, chain] : kb.chain_records_) {
        if (chain->track_.detections_.empty()) continue;
        if (chain->run_tag_ != kb.run_tag_) continue;
        if (valid_firing_count(*chain) >= kb.parameters_->min_valid_per_unit) continue;
        if (in_trains.count(chain) != 0) continue;
        qmu_chains_[chain->id_] = chain;
        ids.insert(chain->id_);
    }
    return ids;
}

void QmuMerger::score_all_pairs(const std::set<std::int32_t>& ids) {
    pair_scores_.clear();
    // What depends on the train alone is worked out once per pass: its
    // chains merged in order (the prefix of every QMU's merge) and its own
    // minimum interval.
    struct TrainView {
        CandidateTrain* train;
        std::vector<std::int32_t> chain_ids;
        Track merged;
        std::int32_t min_interval;
    };
    std::list<TrainView> trains;
    for (CandidateTrain* train : knowledge_base_->candidate_trains_) {
        TrainView& view = trains.emplace_back();
        view.train = train;
        view.chain_ids = train->chain_ids();
        for (const ChainRecord* chain : train->chains_) view.merged = Track::merge(view.merged, chain->track_);
        view.min_interval = view.merged.min_ipi();
    }
    for (const std::int32_t q : ids) {
        for (const TrainView& view : trains) {
            // Scores are keyed by the train's chain-id vector rather than its pointer; merge_pair
            // finds the train again by comparing these vectors.
            pair_scores_[q][view.chain_ids] =
                conflicts(view.min_interval, view.merged, q) ? 0.0f : best_similarity(view.train->chains_, q);
        }
    }
}

void QmuMerger::score_pair(CandidateTrain* train, std::int32_t qmu_id) {
    const std::vector<std::int32_t> v = train->chain_ids();
    pair_scores_[qmu_id][v] = merge_conflicts(train, qmu_id) ? 0.0f : best_similarity(train->chains_, qmu_id);
}

bool QmuMerger::merge_conflicts(CandidateTrain* train, std::int32_t qmu_id) {
    const std::int32_t m = train->min_interval();
    const std::int32_t n = merged_min_interval(train->chains_, qmu_id);
    // The floor of 999 applies before halving. A train minimum of 400 gives a limit of 499.5, so a
    // merged gap of 450 samples conflicts; a train minimum of 3000 gives a limit of 1500.
    return n < 0.5 * std::max<double>(m, 999);
}

bool QmuMerger::conflicts(std::int32_t train_min_interval, const Track& train_merged, std::int32_t qmu_id) const {
    const std::int32_t n = Track::merge(train_merged, qmu_chains_.at(qmu_id)->track_).min_ipi();
    return n < 0.5 * std::max<double>(train_min_interval, 999);
}

std::int32_t QmuMerger::merged_min_interval(const std::vector<ChainRecord*>& chains, std::int32_t qmu_id) {
    Track merged;
    for (const ChainRecord* chain : chains) merged = Track::merge(merged, chain->track_);
    merged = Track::merge(merged, qmu_chains_.at(qmu_id)->track_);
    return merged.min_ipi();
}

float QmuMerger::best_similarity(const std::vector<ChainRecord*>& chains, std::int32_t qmu_id) {
    // Starting at 0.0 means a train with no chains, or with no positive similarity, scores 0.0.
    float best = 0.0f;
    for (const ChainRecord* chain : chains) {
        const float s = template_similarity(qmu_id, chain->id_);
        if (s > best) best = s;
    }
    return best;
}

float QmuMerger::template_similarity(std::int32_t qmu_id, std::int32_t chain_id) {
    const MultiChannelSignal& t_q = template_of(qmu_id);
    const MultiChannelSignal& t_c = template_of(chain_id);
    return std::max(directional_similarity(t_q, t_c), directional_similarity(t_c, t_q));
}

MultiChannelSignal QmuMerger::get_template(std::int32_t id) {
    const TemplateTrailMap* trails = knowledge_base_->template_trails_;
    if (trails == nullptr) {
        // No trail map: no unit has a trail, which ends the run as a missing
        // trail does.
        const TemplateTrailMap none;
        none.closest_template(id, 0);
    }
    return trails->closest_template(id, 0).shape_;
}

const MultiChannelSignal& QmuMerger::template_of(std::int32_t id) {
    auto found = templates_.find(id);
    // std::map does not move its elements on insertion, so the reference returned for the QMU's
    // template stays valid while template_similarity adds the chain's template.
    if (found == templates_.end()) found = templates_.emplace(id, get_template(id)).first;
    return found->second;
}

void QmuMerger::merge() {
    rebuild_score_index();
    ScoreEntry best = best_pair();
    // Each merge drops one id and rescoring covers only the ids left. Once none remain, best_pair
    // returns 0.0 and the loop ends for any threshold of at least 0. The rescore is needed because
    // the grown train has a new chain-id vector and a new minimum interval.
    while (best.score > threshold_) {
        merge_pair(best);
        pair_scores_.clear();
        score_all_pairs(qmu_ids_);
        rebuild_score_index();
        best = best_pair();
    }
    make_candidate_trains();
}

void QmuMerger::rebuild_score_index() {
    score_index_.clear();
    // Maps iterate by ascending QMU id, then by lexicographic chain-id vector, and the multiset
    // keeps equal scores in insertion order. So for QMU 3 scored 0.9 against trains {1,7} and {2},
    // {1,7} wins.
    for (const auto& [q, inner] : pair_scores_)
        for (const auto& [v, score] : inner) score_index_.insert(ScoreEntry{score, q, v});
}

ScoreEntry QmuMerger::best_pair() const {
    if (score_index_.empty()) return ScoreEntry{};
    return *score_index_.begin();
}

void QmuMerger::merge_pair(const ScoreEntry& entry) {
    std::list<CandidateTrain*>& trains = knowledge_base_->candidate_trains_;
    const auto train = std::find_if(trains.begin(), trains.end(), [&](const CandidateTrain* t) {
        return t->chain_ids() == entry.chain_ids;
    });
    if (train != trains.end()) (*train)->add_chain(qmu_chains_.at(entry.qmu_id));
    qmu_ids_.erase(entry.qmu_id);
}

void QmuMerger::make_candidate_trains() {
    for (const std::int32_t q : qmu_ids_) {
        ChainRecord* chain = knowledge_base_->chain_records_.at(q);
        // The list keeps the new train's one reference.
        auto* train = new CandidateTrain();
        train->add_chain(chain);
        knowledge_base_->candidate_trains_.push_back(train);
    }
}
