// Finds tracks of the current run that follow one motor unit between them.
//
// In: the run context's `tracks_` (one track of certain detections per
// provisional unit) and the main pass's results (all detections of every
// template, from which the full track of a unit is built).
// Out: tracks absorbed by another track are marked `subsumed_`; the pair's
// lag goes into `pair_lags_` of both, the coincidences found into their
// `coincidences_`; every track that the first pass does not absorb ends with
// its own id in `template_ids_` (one absorbed there never gets it); the
// detections of an absorbed track are marked as duplicates of, or merged
// into, the absorbing one.
//
// Two passes over the tracks, the one with most detections first: the first
// pairs tracks whose firings coincide again and again at a constant lag; the
// second lets a track absorb another one that supplies the firings missing
// from such a pair. The merged tracks built on the way only serve as the
// absorbing side for the rest of their pass; they never enter `tracks_`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "model/track.h"

class KnowledgeBase;
class Results;

// The tracks of the current run keyed by their number of detections, most
// first; tracks with equal counts keep their insertion order, which is
// ascending unit id. A merged track goes in with the largest key so that it
// is taken next.
class SortedMotorUnits {
public:
    static constexpr std::int32_t kMergedKey = 2147483647;
    using Map = std::multimap<std::int32_t, Track*, std::greater<std::int32_t>>;

    // Every track of `tracks_` that holds detections and carries the run
    // context's run tag.
    explicit SortedMotorUnits(KnowledgeBase* kb);

    // The same selection for the given run tag, without subsumed tracks.
    static SortedMotorUnits collect_unsubsumed_by_firing_count(KnowledgeBase* kb, std::int32_t run_tag);

    Map units_;
    KnowledgeBase* knowledge_base_;  // borrowed: the run context

private:
    SortedMotorUnits(KnowledgeBase* kb, std::int32_t run_tag, bool skip_subsumed);
};

class Subsumer {
public:
    // tolerance: the largest distance, in samples, at which two firings
    // count as coincident.
    explicit Subsumer(std::int32_t tolerance);

    // Both passes over RUN_CONTEXT's tracks with the results of its current
    // run, then the step's trace line.
    void process();

    // The two passes alone, over kb's tracks, building full tracks from
    // `results` (borrowed for the call).
    void subsume_tracks(KnowledgeBase* kb, Results* results);

    KnowledgeBase* knowledge_base_ = nullptr;  // borrowed: set by process
    std::int32_t tolerance_;

private:
    friend struct SubsumerPeer;  // the tests reach the parts of the passes

    using Lags = std::multiset<std::int32_t>;
    using FiringMap = std::map<std::int32_t, std::int32_t>;       // time -> initial unit id
    using ExpectedMap = std::map<std::int64_t, std::int32_t>;     // expected time -> unit id
    using PartnerFinder = std::function<SortedMotorUnits::Map::iterator(Track&, SortedMotorUnits::Map&)>;

    void merge_tracks(SortedMotorUnits& units);
    void subsume_all(SortedMotorUnits& units);
    void run_pass(SortedMotorUnits& units, const PartnerFinder& find);

    bool subsumes(Track& a, Track& b);
    bool coincidence_test(const Track& x, const Track& y, Lags& lags, Coincidence& rec) const;
    std::int32_t count_coincidences(const Track& x, const Track& y, std::size_t from, std::size_t to, Lags& lags,
                                    Coincidence& rec) const;

    SortedMotorUnits::Map::iterator find_partner(Track& a, SortedMotorUnits::Map& units);
    bool contains(Track& x, Track& y);
    FiringMap firing_map(const Track& x) const;
    FiringMap firing_map_other(const Track& x) const;
    FiringMap firing_map_of(const Track& x, bool other) const;
    static std::int32_t mean_abs_lag(const Track& x);
    static ExpectedMap collect_lags(const FiringMap& m1, const FiringMap& m2, std::int32_t lag);
    static bool count_matched_firings(const ExpectedMap& expected, const Track& y, Coincidence& rec);

    std::unique_ptr<Track> merge_pair(const Track& a, const Track& b) const;
    static Track merge_detections(const Track& a, const Track& b);
    static void prune_close_firings(Track& m, std::int32_t threshold);
    Track build_track(const Track& x) const;

    const Track& entry_track(std::int32_t id) const;

    Results* results_ = nullptr;  // borrowed for one call of subsume_tracks
};
