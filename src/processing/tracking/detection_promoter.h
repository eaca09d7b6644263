// Adds the uncertain detections of the main pass to the tracks of their
// units, then takes out again those that come closer to a neighbour than
// the unit's minimum inter-pulse interval allowed before.
//
// In: the run context's `tracks_` (certain detections only, some marked
// `subsumed_`), `run_detection_holders_` (every detection of the main pass)
// and `run_tag_`. Out: each promoted detection carries the track's unit in
// `assigned_unit_id` and `promoted` set, also when it is taken out again;
// the non-subsumed tracks of the run hold their certain detections plus the
// promoted ones that kept their distance. Ends with the step's trace line.
#pragma once

#include <cstdint>
#include <map>

class KnowledgeBase;
class Track;

class DetectionPromoter {
public:
    // Borrowed; NullPointerEx when missing.
    explicit DetectionPromoter(KnowledgeBase* knowledge_base);

    // record_min_intervals, promote_detections, check_min_intervals, then
    // the trace line.
    void process();

    // The minimum interval of every non-empty track of the run, before any
    // detection is added. An empty track is announced on the standard
    // output and left without an entry.
    void record_min_intervals();
    // Every detection of a unit that is not certain goes into its unit's
    // track, when the unit has one that is not subsumed.
    void promote_detections();
    // For each non-subsumed track of the run whose minimum interval shrank
    // below the recorded one: remove_close_uncertain with the recorded one.
    void check_min_intervals();
    // Removes, once each, the detections that are not certain and lie less
    // than `interval` samples from the detection before or after them.
    // Certain detections stay.
    void remove_close_uncertain(Track& t, std::int32_t interval);

    std::map<std::int32_t, std::int32_t> min_ipi_;  // unit id -> minimum interval before promotion

private:
    KnowledgeBase* knowledge_base_;  // borrowed: the run context
};
