// Thins out the firings of each motor-unit train that lie too close together
// for its unit. The closeness limit of a train is 0.7 of its expected
// interval scaled by its unit's weight: trunc(E x w x 0.7), with E the
// `expected_ipi` of the train's first firing and w the weight of that
// firing's `initial_unit_id` (0.0 without one, so such a train keeps every
// firing). The limit is fixed when the train is started, even when its first
// firing goes later. Of two neighbouring firings (neighbours in the track,
// which after the firing redistribution need not be in time order) closer
// than the limit, the less certain one is removed: the later one when its
// certainty is lower or equal.
//
// In: the trains given (the run context's `unit_trains_`), each train's
// current track (`time`, `certainty`, and `initial_unit_id` and
// `expected_ipi` of its first firing); the weight map, unit id to weight.
// Out: the current tracks lose their close firings; trains are neither
// added nor erased, and nothing is printed.
#pragma once

#include <cstdint>
#include <map>

class MotorUnitTrain;

void remove_close_firings(const std::map<std::int32_t, MotorUnitTrain*>& trains,
                          const std::map<int, double>& weights);
