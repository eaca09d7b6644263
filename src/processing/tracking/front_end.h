// The main pass of the per-segment state machine. In: the run context's
// active segments and the run's parameter set. Out: the run's templates
// (`templates_`) and trails, the pass's results wrapped in the run
// context's `current_run_`, and every detection of the pass indexed by a
// holder (`run_detection_holders_`, `holder_index_`, `segment_detections_`).
//
// With `start_segment` and `end_segment` at -1 the pass walks backward from
// the last active segment down to the one at `map_segment_fraction` of the
// list, over the segments whose number is a multiple of ten; an
// `end_segment` beyond `start_segment` walks forward over every segment in
// between.
#pragma once

#include <vector>

class DataSegment;
class KnowledgeBase;
class ParameterSet;
class Results;
class StateContext;
struct DetectionHolder;

class FrontEnd {
public:
    // Both borrowed; the caller keeps its reference on the parameters for
    // as long as the pass runs.
    FrontEnd(ParameterSet* parameters, KnowledgeBase* knowledge_base);

    // The whole pass, with its trace lines. A `start_segment` or
    // `end_segment` below -1 or beyond the last active segment, or (when it
    // is used) a `map_segment_fraction` outside [0, 1], is reported on the
    // standard error stream and throws BadParameterFileEx before anything
    // runs.
    void process();

    // Runs the machine on every segment from index first to last.
    void ProcessForward(int first, int last, const std::vector<DataSegment*>& segments, StateContext& context);
    // Runs the machine on the segments from index first down to last whose
    // number is a multiple of ten.
    void ProcessBackward(int first, int last, const std::vector<DataSegment*>& segments, StateContext& context);

    // Empties `holder_index_` and `segment_detections_`, then gives every
    // detection of results a holder, in ascending template id and track
    // order. AlreadyPresentEx for a detection met twice; OutOfRangeEx for a
    // detection whose segment number lies outside the numbers of the first
    // and last active segment.
    void index_run_detections(Results& results);

    // Files the holder under its detection's segment number.
    void index_detection_by_segment(DetectionHolder* holder);

private:
    ParameterSet* parameters_;
    KnowledgeBase* knowledge_base_;
};
