// The last judgement on the final trains: a unit that fires too slowly, or
// that the fake unit detector named, is marked removed (it stays in the train
// map but is not written out), with one console line per removal.
//
// In: the trains (`unit_trains_` of the run context) and the fake list of
//     presentation numbers.
// Out: every train's `removed_` (cleared first, then set for the removed
//      units); "LOW MFR removing MU#<number>\tZUK#<unit>" or
//      "FAKE removing MU#<number>\tZUK#<unit>" on the standard output for
//      each removal, in ascending key order.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

class MotorUnitTrain;

// A mean interval above this many samples (0.25 s, below 4 firings per
// second) marks a unit as too slow.
inline constexpr double kSlowUnitMeanIpi = 12500.0;

// For each train in ascending key order: removed when its track's current
// mean interval exceeds kSlowUnitMeanIpi (a single firing has no interval and
// is never slow), else when its number is in `fakes`. A train without firings
// has no unit to name and is left as it is, with its flag cleared.
void mark_slow_and_fake_units(std::map<std::int32_t, MotorUnitTrain*>& trains,
                              const std::vector<std::int32_t>& fakes);
