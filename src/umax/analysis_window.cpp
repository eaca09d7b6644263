#include "umax/analysis_window.h"

#include <cstdint>
#include <limits>

#include "app/knowledge_base.h"
#include "model/motor_unit_train.h"
#include "model/process_values.h"
#include "signal/noise_maps.h"

void compute_analysis_window(const KnowledgeBase& context) {
    std::int32_t start = -1;
    for (const auto& [unit, train] : context.unit_trains_) {
        const auto& firings = train->track_.detections_;
        if (firings.empty()) continue;
        if (firings.front()->time > start) start = firings.front()->time;
    }
    ANALYSIS_WINDOW_START = start;

    std::int32_t end = std::numeric_limits<std::int32_t>::max();
    // With no window at or after the start there is no reference level: the
    // window stays open to the end, as for an empty map.
    const auto reference = NOISE_RMS_MAP.lower_bound(start);
    if (reference != NOISE_RMS_MAP.end()) {
        const double threshold = 0.75 * reference->second;
        for (const auto& [centre, level] : NOISE_RMS_MAP)
            if (level > threshold) end = centre;
    }
    ANALYSIS_WINDOW_END = end;
}
