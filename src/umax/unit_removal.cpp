#include "umax/unit_removal.h"

#include <algorithm>
#include <iostream>

#include "model/detection.h"
#include "model/motor_unit_train.h"
#include "model/track.h"

void mark_slow_and_fake_units(std::map<std::int32_t, MotorUnitTrain*>& trains,
                              const std::vector<std::int32_t>& fakes) {
    for (auto& [key, train] : trains) train->removed_ = false;
    for (auto& [key, train] : trains) {
        if (train->track_.detections_.empty()) continue;
        const std::int32_t number = train->number_;
        const std::int32_t unit = train->track_.detections_.front()->initial_unit_id;
        // The mean as the track stands now, not the value recorded when the
        // train was made: the steps since then have moved and dropped
        // firings. NaN (one firing) compares false and keeps the unit.
        if (train->track_.mean_ipi() > kSlowUnitMeanIpi) {
            train->removed_ = true;
            std::cout << "LOW MFR removing MU#" << number << "\tZUK#" << unit << std::endl;
        } else if (std::find(fakes.begin(), fakes.end(), number) != fakes.end()) {
            train->removed_ = true;
            std::cout << "FAKE removing MU#" << number << "\tZUK#" << unit << std::endl;
        }
    }
}
