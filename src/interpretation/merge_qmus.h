// The last grouping step of the interpretation stage: the short chains are
// merged into the candidate trains or made trains of their own, every train
// becomes a candidate unit, and each unit's track is thinned of firings that
// lie too close together.
//
// In: the run context's `chain_records_`, `candidate_trains_`, `run_tag_`,
// `template_trails_` and the parameter set's `min_valid_per_unit`.
// Out: `candidate_trains_` as QmuMerger leaves it; `candidate_units_` gains
// one unit per train, in list order, ids from NEXT_UNIT_ID, each unit's track
// thinned by clean_close_firings. No console output.
#pragma once

#include <cstdint>

class CandidateTrain;
class CandidateUnit;
class KnowledgeBase;
class Track;

class MergeQmus {
public:
    // Borrowed; NullPointerEx when missing.
    explicit MergeQmus(KnowledgeBase* knowledge_base);

    // Merges with the threshold 2.0f, builds the units and thins them.
    void action();

    // clean_close_firings on every candidate unit, ascending id.
    void clean_all_units();

private:
    KnowledgeBase* knowledge_base_;  // borrowed: the run context
};

// One candidate unit per train of `candidate_trains_`, in list order, filed
// in `candidate_units_` under its id. The units live as long as the context.
void build_candidate_units(KnowledgeBase& knowledge_base);

// A new unit (the next NEXT_UNIT_ID) holding every detection of the train's
// chains whose run tag is run_tag (one reference each); the first such chain
// gives the unit its run tag. A train without one gives an empty unit.
CandidateUnit* build_candidate_unit(const CandidateTrain& train, std::int32_t run_tag);

// Thins the track in place: of two consecutive firings closer than
// max(min_ipi_filtered, 999) samples, the later one goes when it is not
// certain, else the earlier one when that is not certain, else the one with
// the larger acceptance (the later one on a tie). Tracks with fewer than two
// detections, or fewer than two certain ones after the first, are left
// alone.
void clean_close_firings(Track& track);
