// Grows one motor-unit train anew from its own firings and the candidates of
// the units those firings came from.
//
// In: the run context's `best_detections_` (candidates by unit and time),
// `templates_` (each unit's `shape_`, for its amplitude) and the parameter
// `umax_min_prob`; the train, its weight and the IPI curve.
// Out: a new train with the train's id (the caller's to own and to put in
// place of the old one), holding counted copies of the chosen firings. In
// place: the old train's firings get `flag_a` 1, `flag_b` 0 and the train id
// as `unit_id` and `second_unit_id`; every detection of a member unit in
// `best_detections_` gets `flag_a` 0, `flag_b` 1, `promoted` 0 and the train
// id as `unit_id` and `second_unit_id`, whether or not it passes its limit.
//
// The steps: setup (a probability limit and a relative amplitude per unit),
// classify (the train's own firings plus the member candidates above their
// limit, then the best candidate at each time), the PTAFilter (expected
// interval of each candidate), the Partitioner (blocks) and the
// MaximumLikelihoodFilter (the chosen firings of each block).
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "model/detection.h"

class KnowledgeBase;
class MotorUnitTrain;

class UMProcessor {
public:
    UMProcessor();
    virtual ~UMProcessor();

    // Works on the run context (RUN_CONTEXT; NullPointerEx without it or its
    // parameter set). Returns the new train, owned by the caller, or null
    // when `best_detections_` is empty. A train whose candidates leave a
    // single one, or none, comes back without firings.
    MotorUnitTrain* process(MotorUnitTrain* train, double weight, const std::map<int, int>& ipi_curve);

    // Fills `unit_prob_limits_` and `relative_amplitudes_` anew for every
    // unit of `best_detections_` (NullPointerEx without a parameter set when
    // there is one).
    void setup(KnowledgeBase& kb);
    // From now on `process` runs `setup` only on its first call and keeps
    // what it made. For one pass over the trains, between whose calls
    // nothing adds or removes a unit of `best_detections_` or changes a
    // template: the limits come out the same for every train, and with many
    // units working them out again for each train made the pass quadratic.
    void keep_setup_for_pass() { keep_setup_ = true; }
    // Fills `candidate_firings_` (emptied first by `process`, not here).
    void classify(KnowledgeBase& kb, MotorUnitTrain* train);

    // The initial unit ids of the train's firings.
    std::set<std::int32_t> collect_member_ids(const MotorUnitTrain* train) const;
    // Marks the train's own firings in place and copies them in.
    void add_unit_detections(MotorUnitTrain* train);
    // gate_member for each member unit that has candidates.
    void gate_members(KnowledgeBase& kb, const std::set<std::int32_t>& members);
    // Marks each candidate of the unit in place and copies in those whose
    // certainty is above their limit.
    void gate_member(std::map<std::int32_t, Detection>& unit);
    // The limit a member candidate's certainty must exceed.
    double member_limit(const Detection& d) const;
    // Keeps, at each time, the top-ranked candidate if its certainty is
    // above `min_prob_`; otherwise the time loses all its candidates.
    void select_best_per_group();

    double min_prob_ = 0.0;
    std::multimap<int, Detection> candidate_firings_;
    std::int32_t train_id_ = -1;
    std::map<std::int32_t, double> unit_prob_limits_;
    std::map<std::int32_t, double> relative_amplitudes_;

private:
    bool keep_setup_ = false;
    bool set_up_ = false;  // `setup` has run since keep_setup_for_pass
};
