#include "umax/close_firings.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "model/detection.h"
#include "model/motor_unit_train.h"
#include "model/track.h"

namespace {

void thin_out(Track& track, const std::map<int, double>& weights) {
    std::vector<Detection*>& firings = track.detections_;
    const Detection* first = firings.front();
    auto w = weights.find(first->initial_unit_id);
    const double weight = w == weights.end() ? 0.0 : w->second;
    // Kept as a double: the truncated product may not fit an int, and a
    // limit that is not a number closes no pair.
    const double limit = std::trunc(static_cast<double>(first->expected_ipi) * weight * 0.7);

    // A removal changes only the pair it was found in and the one after it:
    // the pairs before the earlier firing were already found apart, so the
    // walk goes on from that earlier firing's pair rather than from the
    // start, with the same result.
    std::size_t i = 1;
    while (i < firings.size()) {
        Detection* earlier = firings[i - 1];
        Detection* later = firings[i];
        const double gap = static_cast<double>(
            std::llabs(static_cast<long long>(later->time) - static_cast<long long>(earlier->time)));
        if (!(gap < limit)) {
            ++i;
            continue;
        }
        track.remove(later->certainty <= earlier->certainty ? later : earlier);
        i = i > 1 ? i - 1 : 1;
    }
}

}  // namespace

void remove_close_firings(const std::map<std::int32_t, MotorUnitTrain*>& trains,
                          const std::map<int, double>& weights) {
    for (const auto& [key, train] : trains) {
        if (train->track_.detections_.size() < 2) continue;
        thin_out(train->track_, weights);
    }
}
