// Turns the main pass's detections into one track per provisional motor
// unit. In: the run context's `segment_detections_` (the holders of every
// detection of the main pass, by segment number), `active_segments_` and
// `run_tag_`; each detection's `owner` entry in the pass's results. Out:
// `tracks_` gains a track for every unit with at least `min_valid_per_track`
// certain detections, or with more than `min_valid_per_unit` detections of
// any class; only the unit's certain detections enter it, in time order.
// The step ends with its trace line.
#pragma once

#include <cstdint>

class KnowledgeBase;

class GetTracks {
public:
    // Both counts from the run context's parameter set; NullPointerEx when
    // the run context or its parameter set is missing.
    explicit GetTracks(KnowledgeBase* knowledge_base);
    // The same with the two counts given.
    GetTracks(KnowledgeBase* knowledge_base, std::int32_t min_valid_per_track, std::int32_t min_valid_per_unit);

    // Builds the tracks, then prints the trace line. The new tracks are
    // allocated here and live as long as the run context.
    void action();

    std::int32_t min_valid_;  // certain detections that make a unit worth a track

private:
    KnowledgeBase* knowledge_base_;  // borrowed: the run context
    std::int32_t min_valid_per_unit_;  // more detections than this in all also do
};
