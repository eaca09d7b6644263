// Gives every candidate firing of a unit the inter-pulse interval expected
// at its time.
//
// In: the candidate firings being grown into a train (time-keyed) and the
// IPI curve (sample -> expected interval in samples).
// Out: each candidate's `expected_ipi` is the curve's value at the first key
// that is not before the candidate's time; 0 past the last key or with an
// empty curve.
#pragma once

#include <map>

#include "model/detection.h"

class PTAFilter {
public:
    // Keeps its own copy of the curve; `firings` is borrowed.
    PTAFilter(std::multimap<int, Detection>* firings, const std::map<int, int>& ipi_curve);
    virtual ~PTAFilter();

    void apply(std::multimap<int, Detection>& firings);

    std::multimap<int, Detection>* firings_;  // borrowed
    std::map<int, int> ipi_curve_;
};
