// Clumps: several candidates of one unit within about 5 ms cannot all be
// firings. Each candidate (but the unit's earliest) that has a more certain
// candidate of its own unit in that window gets the certainty 0.0.
//
// In: the run context's `best_detections_` (a candidate's unit is its
// `initial_unit_id`, the key of its unit map).
// Out: certainties set to 0.0 in the unit map given to `process`, which is
// the unit's map inside `best_detections_`.
#pragma once

#include <map>

#include "model/detection.h"

class KnowledgeBase;

class CrossIterationClumpFilter {
public:
    explicit CrossIterationClumpFilter(KnowledgeBase* knowledge_base);
    virtual ~CrossIterationClumpFilter();

    // One unit, in place, in ascending time from its second candidate on;
    // certainties set to 0.0 earlier in the walk count with that value.
    // NullPointerEx without a run context.
    void process(std::map<int, Detection>& unit_map);

    // Whether best_detections_[d's unit] holds, in [t - 250, t + 251], a
    // candidate more certain than `d`.
    bool find_partner(const Detection& d) const;

    KnowledgeBase* knowledge_base_;  // borrowed
};
