// The candidate trains re-formed by waveform similarity. Inside each train
// every pair of long chains is linked by the best correlation between their
// templates; linked chains then merge greedily, strongest link first, while
// the link reaches the merge threshold and the merge joins no two chains that
// have no link with each other. Each resulting group becomes a new train.
//
// In: the run context's `candidate_trains_`, `chain_records_`,
// `template_trails_` and the main pass's run (`current_run_`: its results'
// records and track entries), and the parameter set's `min_valid_per_unit`
// and `merge_threshold`.
// Out: when some chain of `chain_records_` is long, `candidate_trains_` is
// replaced by one train per group, groups in set order, each holding its
// chains in ascending id; the trains it held are released. A short chain that
// is not the first member of its train is dropped; a chain linked to nothing
// ends alone in a train. Without a long chain the list is left alone. The
// step prints nothing. A template id without a usable trail version ends the
// process ("Template not found error", status 1).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <utility>

#include "model/ref_count.h"

class CandidateTrain;
class KnowledgeBase;
class TemplateTrailMap;

class CorrelationDelinker {
public:
    // For each segment number, the centre sample of its interval.
    using SegmentCentres = std::map<std::int32_t, std::int32_t>;
    // For each template id, the first and last segment of its firings.
    using TemplateSpans = std::map<std::int32_t, std::pair<std::int32_t, std::int32_t>>;
    // For each chain id, the long chains of the same train.
    using TrainPairs = std::map<std::int32_t, std::set<std::int32_t>>;

    struct SegmentTables {
        SegmentCentres centres;
        TemplateSpans spans;
    };

    // What the greedy merge has done with a link. The value of a link is
    // never overwritten to mark it, so a perfect match of exactly 1.0 stays
    // an ordinary link.
    enum class LinkState {
        Open,       // may still be chosen
        Forbidden,  // its chains' groups conflict
        Consumed,   // its chains are in one group
    };

    struct Link {
        double value = 0.0;
        LinkState state = LinkState::Open;
    };

    // On RUN_CONTEXT.
    CorrelationDelinker();
    // On `knowledge_base` (borrowed).
    explicit CorrelationDelinker(KnowledgeBase* knowledge_base);
    // Releases the delinker's own references on its trains; the run context
    // keeps its own.
    virtual ~CorrelationDelinker();
    CorrelationDelinker(const CorrelationDelinker&) = delete;
    CorrelationDelinker& operator=(const CorrelationDelinker&) = delete;

    // The whole step. NullPointerEx when the run context or its parameter
    // set is missing, or, once links are to be computed, the main pass's run
    // or its results.
    void process();

    // `trains_` = the run context's trains when some chain of
    // `chain_records_` is long, else empty.
    void select_groups(const KnowledgeBase& knowledge_base);

    // For each train: an entry for its first chain (long or not), and for
    // each long member every other long member. `member_ids_` gets each long
    // member's template ids and its own id.
    TrainPairs collect_train_pairs(const std::list<RefPtr<CandidateTrain>>& trains);

    // The link of every recorded pair, from both ends; fills `chain_ids_`.
    void compute_links(const TrainPairs& pairs, const KnowledgeBase& knowledge_base);

    // The centres of the segments of every decision record (a later record
    // of a segment wins) and the segment span of each unit's certain, or
    // new-template, firings in the results.
    static SegmentTables build_segment_tables(const KnowledgeBase& knowledge_base);

    // The banded correlation of template y shifted onto template x, both
    // taken at the version nearest to their overlap centre: -1.0 when x is
    // the longer one or when there is nothing to correlate, otherwise a value
    // above 0.0 (FLT_MIN at least).
    static double template_correlation(const TemplateTrailMap& trails, const TemplateSpans& spans,
                                       const SegmentCentres& centres, std::int32_t x, std::int32_t y);

    // The centre sample of the segments that the spans of x and y share:
    // the mean, truncated toward zero, of the centres of the later first and
    // the earlier last segment, also when they do not overlap. A template
    // without a span reads (0, 0) and a segment without a centre reads 0.
    static std::int32_t overlap_centre(const TemplateSpans& spans, const SegmentCentres& centres, std::int32_t x,
                                       std::int32_t y);

    // Records a link of value v between chains i and j, kept when it beats
    // the stored one (0.0 when none), and marks the two chains as linked.
    void store_link(double v, std::int32_t i, std::int32_t j);

    // Steps after the links: groups and conflicts, the greedy merge, the
    // final groups, the new trains, and the run context's list replaced.
    void regroup(KnowledgeBase& knowledge_base);

    // Every chain its own group; a chain conflicts with every chain it has
    // no link with.
    void set_up_groups();

    // Joins the groups of the strongest open link while it reaches the
    // merge threshold, passing conflicts on to the joined group.
    void merge_groups();

    // `final_groups_` = the distinct non-empty groups.
    void collect_final_groups();

    // `trains_` = one new train per final group, with the chains of the
    // current trains in ascending id. NotFoundEx when a group names a chain
    // that no current train holds.
    void make_trains();

    // Replaces the run context's list with `trains_`, releasing what it held.
    void publish_trains(KnowledgeBase& knowledge_base);

    KnowledgeBase* knowledge_base_;  // borrowed: the run context

    // links_[lo][hi]: the link of chains lo < hi.
    std::map<std::int32_t, std::map<std::int32_t, Link>> links_;
    // link_refs_[hi]: the chains lo < hi with a stored link to hi, so that the
    // links of a chain can be reached from either end.
    std::map<std::int32_t, std::set<std::int32_t>> link_refs_;
    std::map<std::int32_t, std::set<std::int32_t>> groups_;     // each chain's group, itself included
    std::map<std::int32_t, std::set<std::int32_t>> conflicts_;  // chains that must not join its group
    std::map<std::int32_t, std::set<std::int32_t>> linked_;     // chains a link was computed with
    std::set<std::int32_t> chain_ids_;                           // every chain taking part
    std::set<std::set<std::int32_t>> final_groups_;
    double merge_threshold_ = 0.75;
    std::int32_t min_valid_firings_ = 4;
    std::list<RefPtr<CandidateTrain>> trains_;  // one reference each
    // For each long chain, its template ids and its own: the templates whose
    // correlations stand for the chain.
    std::map<std::int32_t, std::set<std::int32_t>> member_ids_;
};
