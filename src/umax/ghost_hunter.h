// Ghosts: a candidate of one unit lying within about 2 ms of a more certain
// candidate of another unit (above 0.95) is probably that unit's action
// potential seen through a similar template. It loses the pair's cross
// probability at that time difference, and at least 0.3, of its certainty.
//
// In: the run context's `best_detections_` (the loaded candidates; a
// candidate's unit is its `initial_unit_id`, the key of its unit map), and
// `cross_probabilities_` and `template_lags_` through the cross-probability
// lookup.
// Out: lowered certainties in `best_detections_`.
#pragma once

#include <map>
#include <vector>

#include "model/detection.h"

class KnowledgeBase;

class GhostHunter {
public:
    explicit GhostHunter(KnowledgeBase* knowledge_base);
    virtual ~GhostHunter();

    // The whole step, once per run. NullPointerEx without a run context.
    void hunt_ghosts();

    // by_unit_ := a copy of every candidate, under [initial unit id][time].
    // The hunt works on the copy only when some entry's unit or time field
    // differs from its keys; otherwise it lowers the entries in place.
    void group_by_unit();
    // Whether every entry of `best_detections_` has its unit key as its
    // initial unit id and its time key as its time.
    bool keys_match_fields() const;
    // by_time_ := every entry of `best_detections_`, ordered by its time key
    // and then its unit key. The entries are read through it as they stand:
    // the hunt lowers certainties but adds or removes no entry.
    void index_by_time();
    // The last entry, scanning `best_detections_` as it stands in ascending
    // unit id and then ascending time over [t - 100, t + 101], of another
    // unit and more certain than `d`: false when there is none. Found
    // through `by_time_` (index_by_time must have run since the entries
    // last changed): a look-up plus the entries inside the window, whatever
    // the number of units.
    bool find_cross_match(const Detection& d, int& unit, int& time, double& certainty) const;

    // One entry of `best_detections_` under its unit and time keys.
    struct TimedEntry {
        int time;
        int unit;
        const Detection* detection;  // borrowed from `best_detections_`
    };

    KnowledgeBase* knowledge_base_;  // borrowed
    std::map<int, std::map<int, Detection>> by_unit_;
    std::vector<TimedEntry> by_time_;
};
