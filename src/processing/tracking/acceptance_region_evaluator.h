// The calibration pass. In: the run context's active segments and parameter
// set. It runs the state machine over the segments among the first
// `calibration_segment_limit` whose number is a multiple of ten (never the
// last active segment), sets the certainty axes on what it found, and, when
// `frontend_error_rate` is negative, lowers `k1`, `k2` and `k3` for the main
// pass. Out: apart from those lowered values and the run id it used,
// nothing: its templates, trails and segment index are emptied, the
// certainty axes restored and the template ids restarted at 0.
#pragma once

#include <cstdint>
#include <map>

#include "model/ref_count.h"
#include "processing/states/results.h"
#include "processing/tracking/run.h"

class KnowledgeBase;
class ParameterSet;
class StateContext;
class Track;

class AcceptanceRegionEvaluator {
public:
    // Borrowed; the run context must hold the parameter set.
    explicit AcceptanceRegionEvaluator(KnowledgeBase* knowledge_base);

    // The whole pass, ending with its trace line. A `start_segment` below -1
    // is reported on the standard error stream and throws
    // BadParameterFileEx before anything runs.
    void process();

    // Runs the machine on every active segment from index first =
    // max(start_segment, 0) up to, not including, the bound
    // calibration_segment_limit - first - 1 (at most the last index) whose
    // number is at least first and a multiple of ten.
    void run_segments(StateContext& context);

    // The units of the run with at least `min_valid_` certain detections,
    // copied into `selected_`; their counts add up in `valid_total_`.
    void select_units();
    // close_ and total_ over every selected unit.
    void count_close_pairs();
    // Counts the unit's firings (after its first) that lie inside the
    // acceptance region (k1, k2, k3), and among them those closer than
    // `window_` samples to the previous such firing.
    void count_unit(const Track& track);
    // close_ / total_ in single precision above frontend_error_rate; false
    // when no firing was counted.
    bool too_many_close_pairs() const;
    // Discards what the pass built and restores the certainty axes.
    void clean_up();

    RefPtr<Run> run_;
    ParameterSet* parameters_ = nullptr;  // borrowed: the run context's
    std::map<std::int32_t, TrackEntry> selected_;
    std::int32_t window_ = 0;
    std::int32_t close_ = 0;
    std::int32_t total_ = 0;
    std::int32_t min_valid_ = 0;
    std::int32_t valid_total_ = 0;
    double cert_k1_ = 0.0;
    double cert_k2_ = 0.0;
    double cert_k2s_ = 0.0;

private:
    KnowledgeBase* knowledge_base_;
};
