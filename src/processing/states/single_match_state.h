// Decides whether the current peak of the residual is a firing of one motor
// unit whose template is already known.
//
// In goes the context with its residual and the latest peaks (one or two);
// out comes `record_` of the context: class 3 with the accepted template,
// its scale, error and time when a fit was accepted (then the statistics
// state follows), class 5 naming the best-scoring candidate (or none) when
// not, and class 2 when no template exists yet. The visit also leaves the
// number of established candidates and the reference energy that the energy
// classification reads.
//
// The search runs in up to five attempts of increasing leniency, stopping at
// the first accepted fit: established templates at the first and then the
// second peak, single-firing templates at the first and then the second
// peak, and finally every template evaluated so far, whatever its distance,
// with relaxed acceptance thresholds.
#pragma once

#include <cstdint>
#include <map>

#include "model/detection_record.h"
#include "processing/states/state.h"

class DataSegment;

// One template evaluated against a peak.
struct TemplateCandidate {
    std::int32_t template_id = -1;
    std::int32_t position = -1;  // best position within the segment
    double score = 0.0;          // best_match's score, lower is better
    std::int32_t channel = -1;   // channel of the searched peak
    double distance = 0.0;       // smallest normalised residual energy
};

// Candidates by ascending score; equal scores stay in insertion order.
using CandidateMap = std::multimap<double, TemplateCandidate>;

class SingleMatchState : public State {
public:
    static SingleMatchState& instance();

    void process(StateContext& context) override;
    // matched: UpdateCCTStatisticsState; else ClassifyByEnergyState
    State* next() override;
    int id() const override { return SINGLE_MATCH_STATE; }
    ~SingleMatchState() override = default;

    // The templates of the run context near peaks_[peak_index] of the
    // context, established ones (firing count other than 1) or single-firing
    // ones (exactly 1). Every template that passes the time window, firing
    // count, segment and polarity filters is scored by best_match on `data`
    // and added to `all_candidates_`; those whose distance is within `limit_`
    // are returned (and, for an established search, listed in the record's
    // candidates, which every search first empties). The search over
    // established templates at peak 0 also counts the templates that pass
    // the first three filters and takes the reference energy from them.
    CandidateMap find_candidates(StateContext& context, const DataSegment& data, int peak_index,
                                 bool established);

    // Fits the candidates in ascending score with the thresholds k1 x a,
    // k2 x b and max(a, b) x k3 and takes the first accepted one into the
    // record (class 3). The candidates after it are fitted too; any further
    // accepted fit marks the record uncertain. Returns whether a fit was
    // accepted.
    bool fit_best_candidate(StateContext& context, const DataSegment& data,
                            const CandidateMap& candidates, double a, double b);

    // --- The visit; all reset at its start except position_ and channel_ ---
    bool matched_ = false;
    double window_ = 0.0;  // seconds around the peak in which a template may have fired last
    double limit_ = 0.0;   // max(k1, k2) squared: the distance a candidate may have in attempts 1 to 4
    std::int32_t candidate_count_ = 0;  // established templates counted in attempt 1
    double reference_ = -1.0;  // largest shape energy of the counted updated templates; -1.0 none
    // Position and channel of the accepted (or best) candidate; they keep
    // the previous visit's values when a visit finds neither.
    std::int32_t position_ = -1;
    std::int32_t channel_ = -1;
    DetectionRecord record_;
    CandidateMap all_candidates_;  // every template evaluated in attempts 1 to 4
};
