// Merging of the short chains (QMUs: fewer than `min_valid_per_unit` valid
// firings) that the delinkers leave out. Each QMU is scored against every
// candidate train by template similarity; while the best score of all is
// above the threshold the QMU joins that train, and every QMU left over
// becomes a train of its own.
//
// In: the run context's `chain_records_`, `candidate_trains_`, `run_tag_`,
// `template_trails_` and the parameter set's `min_valid_per_unit`.
// Out: trains of `candidate_trains_` may gain QMU chains; one new
// single-chain train per unmerged QMU is appended, in ascending id, the list
// holding its one reference.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "signal/multi_channel_signal.h"

class CandidateTrain;
class ChainRecord;
class KnowledgeBase;
class Track;

// One score of a QMU against one train, the train named by its chain ids.
struct ScoreEntry {
    float score = 0.0f;
    std::int32_t qmu_id = -1;
    std::vector<std::int32_t> chain_ids;
};

// Highest score first. A multiset puts a new element after the equal ones
// already present, so equal scores keep their insertion order.
struct HigherScoreFirst {
    bool operator()(const ScoreEntry& a, const ScoreEntry& b) const { return a.score > b.score; }
};

// The similarity band: a correlation c whose best alignment also matches in
// amplitude (ratio of the aligned projection onto the reference to the
// reference's energy between 0.75f and 1.25f) keeps its value; outside the
// band it is scaled down in proportion; a negative or NaN ratio gives 0. In
// single precision.
float similarity_band(float ratio, float c);

// How well p matches r: the first maximum of their normalised correlation,
// c, banded by the amplitude ratio of p laid onto r at that shift (the
// quotient taken in double, then rounded to float). 0 when either has no
// samples: there is nothing to compare. Throws LengthMismatchEx for ragged
// signals.
float directional_similarity(const MultiChannelSignal& p, const MultiChannelSignal& r);

class QmuMerger {
public:
    // Borrowed; NullPointerEx when the context or its parameter set is
    // missing. The loop of `merge` ends only for a threshold of at least 0.
    QmuMerger(KnowledgeBase* knowledge_base, float threshold);
    virtual ~QmuMerger();
    QmuMerger(const QmuMerger&) = delete;
    QmuMerger& operator=(const QmuMerger&) = delete;

    // Selects the QMUs and scores them against every train.
    void collect();

    // The short chains of the run with at least one detection that no train
    // holds yet; fills `qmu_chains_`.
    std::set<std::int32_t> select_qmus();

    // Refills `pair_scores_`: every QMU of ids against every train.
    void score_all_pairs(const std::set<std::int32_t>& ids);

    // One entry of `pair_scores_`: 0.0 on a conflict, else the best template
    // similarity of the QMU to a member chain (0.0 when none is positive).
    void score_pair(CandidateTrain* train, std::int32_t qmu_id);

    // True when joining the train would put two firings closer than half
    // the train's own minimum interval (at least 999 samples taken).
    bool merge_conflicts(CandidateTrain* train, std::int32_t qmu_id);

    // The minimum interval of the chains' tracks merged in order, then the
    // QMU's; INT32_MAX for fewer than two firings.
    std::int32_t merged_min_interval(const std::vector<ChainRecord*>& chains, std::int32_t qmu_id);

    // The larger of the two directional similarities of the two templates.
    float template_similarity(std::int32_t qmu_id, std::int32_t chain_id);

    // A copy of the shape of the unit's template version that last fired
    // nearest to sample 0. "Template not found error", status 1, when the
    // unit has no trail or no usable version.
    MultiChannelSignal get_template(std::int32_t id);

    // Merges while the best score is above the threshold, rescoring after
    // each merge, then makes the leftover QMUs into trains.
    void merge();

    // Refills `score_index_` from `pair_scores_`, ascending QMU id, then
    // ascending chain-id vector.
    void rebuild_score_index();

    // The highest score, the first inserted among equals; score 0.0 with no
    // QMU and no chain ids when there is none.
    ScoreEntry best_pair() const;

    // Adds the QMU to the first train whose chain ids are the entry's and
    // drops it from `qmu_ids_`; with no such train it only drops it.
    void merge_pair(const ScoreEntry& entry);

    // One new single-chain train per remaining QMU, ascending id, appended
    // to `candidate_trains_`.
    void make_candidate_trains();

    float threshold_;
    std::map<std::int32_t, std::map<std::vector<std::int32_t>, float>> pair_scores_;
    std::map<std::int32_t, ChainRecord*> qmu_chains_;  // borrowed: `chain_records_` owns them
    std::set<std::int32_t> qmu_ids_;
    std::multiset<ScoreEntry, HigherScoreFirst> score_index_;
    KnowledgeBase* knowledge_base_;  // borrowed: the run context

private:
    // The conflict test against a train minimum interval and the train's
    // chains already merged, both computed once per scoring pass.
    bool conflicts(std::int32_t train_min_interval, const Track& train_merged, std::int32_t qmu_id) const;
    // The score of a QMU that does not conflict with the train.
    float best_similarity(const std::vector<ChainRecord*>& chains, std::int32_t qmu_id);
    // The shape of the unit's closest version, looked up once per unit.
    const MultiChannelSignal& template_of(std::int32_t id);

    std::map<std::int32_t, MultiChannelSignal> templates_;
};
