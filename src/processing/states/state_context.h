// The working context of one pass of the per-segment state machine: the
// segment being explained, what is still unexplained in it, the decisions
// made so far, and the values that the states hand to each other.
//
// One context lives for one pass. `residual_`, `peak_bound_`, `records_` and
// `peak_count_` start afresh with every segment; everything else carries over
// from one segment to the next until a state overwrites it.
#pragma once

#include <cstdint>
#include <vector>

#include "model/ref_count.h"
#include "model/detection_record.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/states/results.h"
#include "params/parameter_set.h"
#include "signal/multi_channel_signal.h"

class DataSegment;
class KnowledgeBase;

// The last pair fit of the superposition search: the two templates, their
// shifts, where the window minus the first template peaks, and the window.
struct SuperpositionFit {
    std::int32_t template_a = -1;
    std::int32_t template_b = -1;
    std::int32_t shift_a = -1;
    std::int32_t shift_b = -1;
    std::int32_t sample = -1;
    std::int32_t channel = -1;
    MultiChannelSignal signal;
};

class StateContext {
public:
    // Takes a reference on the parameters and, last, creates the pass's
    // results, which install a new, empty template trail map in the run
    // context (the one there before is released).
    StateContext(ParameterSet* parameters, KnowledgeBase* knowledge_base);
    StateContext(const StateContext&) = delete;
    StateContext& operator=(const StateContext&) = delete;

    DataSegment* segment_ = nullptr;  // borrowed; set by the driver for each segment
    MultiChannelSignal residual_;     // what is still unexplained in the segment
    // Per channel and sample, the level a sample must exceed to count as a
    // peak: the sum of the envelopes of the templates subtracted so far.
    MultiChannelSignal peak_bound_;
    DetectionRecord record_;                // the decision being built
    std::vector<DetectionRecord> records_;  // the segment's decisions, by time
    RefPtr<Results> results_;
    Peak peak_{-1, -1.0, -1, false};  // the current peak
    std::vector<Peak> peaks_;         // the latest peak search's (at most two)
    // Sample within the segment at which the current template's peak on
    // `match_channel_` lies, and that channel.
    std::int32_t match_position_ = -1;
    std::int32_t match_channel_ = -1;
    // The current unit's template as it was when it was matched or made: a
    // kept copy without its waveform (MotorUnitTemplate::assign_kept_copy),
    // since the subtraction reads only its shape and its peaks.
    MotorUnitTemplate template_;
    double reference_energy_ = -1.0;  // -1.0: none yet
    SuperpositionFit superposition_;
    Interval interval_;  // the superposition window, in residual samples
    std::int32_t peak_count_ = 0;  // peak searches in the current segment
    RefPtr<ParameterSet> parameters_;
    KnowledgeBase* knowledge_base_;  // borrowed: the run context
    // At least two known templates were candidates for the first peak.
    bool several_candidates_ = false;
};
