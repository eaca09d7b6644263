// One motor unit of utility maximization: its current firing train, a saved
// copy, its id, its presentation number (the order in the firing-times file)
// and whether it was removed from the result.
#pragma once

#include <cstdint>

#include "model/track.h"

class MotorUnitTrain {
public:
    // Takes the next id from NEXT_UNIT_PAIR_ID.
    MotorUnitTrain();
    // Uses the given id and leaves the counter alone.
    explicit MotorUnitTrain(std::int32_t id);

    Track track_;
    Track saved_track_;
    std::int32_t id_ = -1;
    std::int32_t number_ = 0;  // set when the trains are numbered
    bool removed_ = false;
};
