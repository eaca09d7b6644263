// The record of one decision of the per-segment state machine: which
// template explained a peak, where, how well, with which class code and why.
// The states fill one record per peak; the pass's results turn the records
// of firings into detections.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

// An established template that came close enough to the peak to be
// considered.
struct MatchEntry {
    std::int32_t template_id = -1;
    double score = 0.0;
    double distance = 0.0;
};

// Plain value record: copies carry the reason codes and the candidate list
// element by element, so a copy never shares them with its source.
struct DetectionRecord {
    DetectionRecord();

    // Held in 32 bits so that a pass with more than 32767 templates cannot
    // wrap an id into a negative one and file the firing under the wrong unit.
    std::int32_t template_id = -1;
    std::int32_t time = -1;  // absolute sample at 50 kHz
    double scale = 1.0;
    double error = 0.0;
    double acceptance = -1.0;  // below 1.0: inside the certainty ellipse
    double distance = -1.0;
    double explained_energy = -1.0;  // scale squared times the shape energy
    std::int32_t class_code = 6;
    std::int32_t segment = -1;
    std::int32_t fit_kind = 0;  // 0 not fitted, 2 a template fit was accepted
    bool new_template = false;
    std::int16_t channel = -1;
    std::int32_t interval_first = -1;  // first sample of the segment (absolute)
    std::int32_t interval_last = -1;   // last sample of the segment (absolute)
    std::int32_t peak_number = -1;
    std::set<int> reason_codes;
    double residual_distance = -1.0;
    double scale_deviation = -1.0;  // |scale - 1|
    std::vector<MatchEntry> candidates;
    bool uncertain = false;  // a further template also fitted the peak
};
