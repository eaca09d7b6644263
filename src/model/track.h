// The time-ordered firing train of one unit: counted references to its
// detections plus the bookkeeping the later stages attach to it, and the
// interval statistics (mean, minimum, filtered minimum, median) in samples.
//
// The track holds exactly one reference on each entry of `detections_`;
// only `add`, `remove`, copying, assignment and destruction change those
// references. Read `detections_` freely, but change it only through them.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

class Detection;

// One coincidence found between two units' firings.
struct Coincidence {
    std::int32_t earlier_unit_id = -1;
    std::int32_t later_unit_id = -1;
    std::int32_t lag = 0;
};

class Track {
public:
    Track();
    // Copies only the detections (taking a reference on each), the segment
    // numbers and the minimum-interval cache; every other member starts as in
    // a new track. A copier that needs the unit id, run tag and so on sets
    // them itself.
    Track(const Track& other);
    // Replaces the same four members and leaves the others as they were.
    Track& operator=(const Track& other);
    ~Track();

    // Sorted insert; a new detection goes before others of the same time.
    void add(Detection* d);
    void add_all(const std::vector<Detection*>& d);
    // Drops the first entry that is d itself and gives up its reference;
    // `segments_` keeps d's segment. NotFoundEx, track unchanged, when absent.
    void remove(Detection* d);

    // NaN for fewer than two detections.
    double mean_ipi() const;
    // INT32_MAX for fewer than two detections; refreshes the cache.
    std::int32_t min_ipi();
    // Smallest gap between consecutive certain detections, the first
    // detection being the starting point whatever it is; -1 when none.
    std::int32_t min_ipi_filtered() const;
    // Upper middle interval; INT32_MAX for fewer than two detections.
    double median_ipi() const;

    // A new track with at most one detection per segment number.
    static Track merge(const Track& a, const Track& b);

    std::vector<Detection*> detections_;
    std::map<std::set<std::int32_t>, std::int32_t> pair_lags_;
    std::int32_t mean_ipi_samples_ = 0;
    std::set<std::int32_t> template_ids_;
    bool subsumed_ = false;
    std::vector<Coincidence> coincidences_;
    std::int32_t unit_id_ = -1;
    std::int32_t run_tag_ = -1;
    std::multiset<std::int32_t> segments_;
    std::int32_t min_ipi_cache_ = 0;
    bool min_ipi_valid_ = false;
    std::int32_t first_segment_ = -1;
    std::int32_t last_segment_ = -1;
};
