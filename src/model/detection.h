// One detected firing of a motor unit: where it is (segment, time), which
// unit it belongs to, how it was classified, how well its template fitted
// and how certain it is.
//
// Detections are counted: tracks, chains, units and trains each hold a
// reference. A copy (for instance one kept by value in the run context's
// best detections) copies the count with every other field, so it is never
// deleted by a release as long as every holder releases only what it took.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "model/ref_count.h"

struct DetectionRecord;
struct TrackEntry;

class Detection : public RefCount {
public:
    // Every field at its default.
    Detection();
    // A firing decided by the state machine.
    explicit Detection(const DetectionRecord& r);
    // A candidate firing loaded for utility maximization.
    Detection(int unit_id, int segment, int time, int interval_first, int interval_last, double line_value,
              double correlation, double certainty, int peak_number);

    // Class 0 or 3, inside the certainty ellipse and no rival template.
    bool is_certain() const { return (class_code == 0 || class_code == 3) && acceptance < 1.0 && !uncertain; }

    std::uint8_t flag_a = 1;
    std::uint8_t flag_b = 0;
    std::uint8_t promoted = 0;
    std::int32_t unit_id = -1;
    std::int32_t initial_unit_id = -1;  // unit at birth; written to the firing-times file
    std::int32_t train_number = -1;     // set in the copies made for the output
    std::int32_t assigned_unit_id = -1;
    std::int32_t second_unit_id = -1;
    std::int32_t interval_first = -1;  // first sample (absolute) of the segment
    std::int32_t interval_last = -1;   // last sample (absolute) of the segment
    std::int32_t expected_ipi = -1;    // samples
    double certainty = -1.0;
    double correlation = -1.0;
    double line_value = -1.0;
    std::int32_t segment = -1;
    std::int32_t time = -1;  // absolute sample at 50 kHz
    std::int32_t class_code = 6;
    std::int32_t peak_number = -1;
    double scale = -1.0;
    double error = -1.0;
    double acceptance = -1.0;  // below 1.0: inside the certainty ellipse
    double distance = -1.0;
    double explained_energy = -1.0;
    std::set<std::int32_t> reason_codes;
    TrackEntry* owner = nullptr;  // borrowed: the results entry that filed it
    std::vector<Detection*> duplicates;  // borrowed, not counted
    bool merged = false;
    bool uncertain = false;
};

// A heap copy of `d` with a count of its own: its one reference is the
// returned pointer's, so a track or train that adds the copy becomes its only
// holder once the pointer goes. A plain heap copy would carry over `d`'s count,
// and the references `d`'s holders took would never be released from it.
RefPtr<Detection> copy_detection(const Detection& d);
