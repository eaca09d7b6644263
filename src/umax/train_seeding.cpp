#include "umax/train_seeding.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <vector>

#include "app/knowledge_base.h"
#include "model/detection.h"
#include "model/motor_unit_train.h"
#include "model/process_values.h"
#include "platform/process.h"
#include "signal/noise_maps.h"

namespace {

// A train starts from the first candidate above this certainty.
constexpr double kSeedCertainty = 0.4;
// Candidates that count towards the weak and the strong interval estimate.
constexpr double kWeakCertainty = 0.2;
constexpr double kStrongCertainty = 0.5;
// The local median looks at up to this many earlier intervals.
constexpr std::size_t kMedianSpan = 257;
// The first entries of a collection have too short a history for a local
// median: they are left out of the sum, though still counted in the mean.
constexpr std::size_t kWarmUpEntries = 129;

using Candidates = std::map<std::int32_t, std::map<std::int32_t, Detection>>;

// (midpoint, interval) of each pair of consecutive times of `times` into
// `ipis`. Times may come from a text file: the sum and the difference are
// taken wide; the midpoint of two ints is an int, an interval beyond the
// int range counts as the largest int.
void add_intervals(const std::vector<std::int32_t>& times, std::multimap<int, int>& ipis) {
    for (std::size_t i = 1; i < times.size(); ++i) {
        const std::int64_t t1 = times[i - 1];
        const std::int64_t t2 = times[i];
        const auto midpoint = static_cast<int>((t1 + t2) / 2);
        const std::int64_t interval = std::min<std::int64_t>(std::llabs(t2 - t1), std::numeric_limits<int>::max());
        ipis.emplace(midpoint, static_cast<int>(interval));
    }
}

}  // namespace

double mean_local_median(const std::multimap<int, int>& ipis) {
    if (ipis.empty()) return 0.0;
    std::vector<int> midpoints;
    std::vector<int> intervals;
    midpoints.reserve(ipis.size());
    intervals.reserve(ipis.size());
    for (const auto& [midpoint, interval] : ipis) {
        midpoints.push_back(midpoint);
        intervals.push_back(interval);
    }
    // In collection order, the entries before an entry's midpoint are exactly
    // those before the first entry of its run of equal midpoints: the up to
    // 257 intervals of its local median are intervals[first, run_start). That
    // range only moves forward, so it is kept sorted as it slides; its middle
    // element is the one a full sort would give.
    std::vector<int> window;
    window.reserve(kMedianSpan + 1);
    std::size_t window_first = 0;
    std::size_t window_last = 0;
    double sum = 0.0;
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < midpoints.size(); ++i) {
        if (i > 0 && midpoints[i] != midpoints[i - 1]) run_start = i;
        if (i < kWarmUpEntries) continue;  // not summed: skip the work too
        const std::size_t first = run_start > kMedianSpan ? run_start - kMedianSpan : 0;
        for (; window_last < run_start; ++window_last) {
            const int v = intervals[window_last];
            window.insert(std::upper_bound(window.begin(), window.end(), v), v);
        }
        for (; window_first < first; ++window_first) {
            window.erase(std::lower_bound(window.begin(), window.end(), intervals[window_first]));
        }
        sum += window.empty() ? -1 : window[window.size() / 2];
    }
    return sum / static_cast<double>(ipis.size());
}

void seed_trains(KnowledgeBase& context) {
    bool seeded = false;
    for (const auto& [unit, detections] : context.best_detections_) {
        auto* train = new MotorUnitTrain();  // every unit visited takes an id
        const auto first = std::find_if(detections.begin(), detections.end(),
                                        [](const auto& entry) { return entry.second.certainty > kSeedCertainty; });
        if (first == detections.end()) {
            delete train;
            continue;
        }
        train->track_.add(copy_detection(first->second).get());
        MotorUnitTrain*& slot = context.unit_trains_[unit];
        delete slot;  // a train replaced here is freed here
        slot = train;
        seeded = true;
    }
    if (!seeded) {
        std::cout << "Insufficient MATCH conclusives..." << std::endl;
        platform::exit_process(-1);
    }
}

std::map<int, int> compute_median_ipi_curve(const KnowledgeBase& context, std::multimap<int, int>& weak_ipis,
                                            std::multimap<int, int>& strong_ipis, std::int32_t& ipi_limit) {
    const Candidates& best = context.best_detections_;
    std::map<std::int32_t, std::vector<std::int32_t>> weak_times;
    std::map<std::int32_t, std::vector<std::int32_t>> strong_times;
    for (const auto& [unit, detections] : best) {
        std::vector<std::int32_t>& weak = weak_times[unit];
        std::vector<std::int32_t>& strong = strong_times[unit];
        for (const auto& [time, d] : detections) {
            if (d.certainty > kStrongCertainty) strong.push_back(time);
            if (d.certainty > kWeakCertainty) weak.push_back(time);
        }
    }
    // All weak lists first, then all strong ones; equal midpoints keep this
    // insertion order.
    weak_ipis.clear();
    strong_ipis.clear();
    for (const auto& [unit, times] : weak_times) add_intervals(times, weak_ipis);
    for (const auto& [unit, times] : strong_times) add_intervals(times, strong_ipis);

    const double weak_mean = mean_local_median(weak_ipis);
    const double strong_mean = mean_local_median(strong_ipis);
    const double limit = (strong_mean + weak_mean) * 0.5 * 1.3;
    // A negative expected interval would keep the partitioner from ever
    // finishing; one beyond the int range cannot be converted.
    if (limit < 0.0) {
        ipi_limit = 0;
    } else if (limit >= 2147483647.0) {
        ipi_limit = std::numeric_limits<std::int32_t>::max();
    } else {
        ipi_limit = static_cast<std::int32_t>(limit);
    }

    // The analysis window loses its last second.
    ANALYSIS_WINDOW_END = static_cast<std::int32_t>(ANALYSIS_WINDOW_END - 50000.0);

    std::map<int, int> curve;
    for (const auto& [centre, level] : LONG_NOISE_RMS_MAP) curve.emplace_hint(curve.end(), centre, ipi_limit);
    return curve;
}

int local_median_ipi(int key, const std::multimap<int, int>& ipis) {
    std::vector<int> intervals;
    intervals.reserve(kMedianSpan);
    for (auto it = ipis.lower_bound(key); it != ipis.begin() && intervals.size() < kMedianSpan;) {
        --it;
        intervals.push_back(it->second);
    }
    if (intervals.empty()) return -1;
    // The element a full sort would put at n / 2.
    const auto middle = intervals.begin() + static_cast<std::ptrdiff_t>(intervals.size() / 2);
    std::nth_element(intervals.begin(), middle, intervals.end());
    return *middle;
}
