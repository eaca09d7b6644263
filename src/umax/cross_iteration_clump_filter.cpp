#include "umax/cross_iteration_clump_filter.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

#include "app/knowledge_base.h"
#include "model/exceptions.h"

namespace {

// The window reaches 250 samples back and 251 forward (both ends included).
constexpr std::int64_t kReachBack = 250;
constexpr std::int64_t kReachForward = 251;

// t + delta kept inside the int range: candidate times may come from a
// text file, and a window past the range's end simply stops there.
int clamped(int t, std::int64_t delta) {
    const std::int64_t v = static_cast<std::int64_t>(t) + delta;
    return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

}  // namespace

CrossIterationClumpFilter::CrossIterationClumpFilter(KnowledgeBase* knowledge_base)
    : knowledge_base_(knowledge_base) {}

CrossIterationClumpFilter::~CrossIterationClumpFilter() = default;

void CrossIterationClumpFilter::process(std::map<int, Detection>& unit_map) {
    if (knowledge_base_ == nullptr) throw NullPointerEx();
    if (unit_map.empty()) return;
    // The earliest candidate is not examined; it can still outrank the rest.
    for (auto it = std::next(unit_map.begin()); it != unit_map.end(); ++it) {
        if (find_partner(it->second)) it->second.certainty = 0.0;
    }
}

bool CrossIterationClumpFilter::find_partner(const Detection& d) const {
    const auto& best = knowledge_base_->best_detections_;
    const auto unit = best.find(d.initial_unit_id);
    if (unit == best.end()) return false;
    const auto& detections = unit->second;
    const auto end = detections.upper_bound(clamped(d.time, kReachForward));
    for (auto e = detections.lower_bound(clamped(d.time, -kReachBack)); e != end; ++e) {
        if (e->second.certainty > d.certainty) return true;
    }
    return false;
}
