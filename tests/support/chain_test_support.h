// Chains for the tests of the interpretation stage: chain records made
// directly from firings, with detections of their own, for the steps that
// group chains. Chains made from real tracks come from the track-building
// fixture and GetChains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "interpretation/chain_record.h"
#include "model/detection.h"
#include "model/ref_count.h"
#include "support/track_building_test_support.h"

namespace chain_test {

using track_test::certain;
using track_test::Firing;
using track_test::loose;
using track_test::times_of;

// A new detection of the firing; the caller holds its one reference.
inline RefPtr<Detection> detection_of(const Firing& f) {
    auto d = RefPtr<Detection>::adopt(new Detection());
    d->unit_id = d->initial_unit_id = d->assigned_unit_id = f.unit;
    d->segment = f.segment;
    d->time = f.time;
    d->class_code = f.class_code;
    d->acceptance = f.acceptance;
    d->uncertain = f.uncertain;
    return d;
}

// A chain with the given key and run tag whose track holds a new detection
// for each firing, added in the given order (the track sorts them by time);
// the track holds the only reference on each.
inline std::unique_ptr<ChainRecord> make_chain(std::int32_t id, const std::vector<Firing>& firings,
                                               std::int32_t run_tag = 1) {
    auto chain = std::make_unique<ChainRecord>();
    chain->id_ = id;
    chain->run_tag_ = run_tag;
    for (const Firing& f : firings) chain->track_.add(detection_of(f).get());
    return chain;
}

// Firings of one unit at the given times, each in a segment of its own
// (first_segment + k for the k-th); all certain, except that the firings from
// index `loose_from` on are of class 2.
inline std::vector<Firing> firings_at(std::int32_t unit, const std::vector<std::int32_t>& times,
                                      std::int32_t first_segment = 0, std::size_t loose_from = SIZE_MAX) {
    std::vector<Firing> out;
    for (std::size_t k = 0; k < times.size(); ++k) {
        const auto segment = first_segment + static_cast<std::int32_t>(k);
        out.push_back(k < loose_from ? certain(unit, segment, times[k]) : loose(unit, segment, times[k]));
    }
    return out;
}

}  // namespace chain_test
