#include "umax/ghost_hunter.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "app/knowledge_base.h"
#include "interpretation/cross_probability_generator.h"
#include "model/exceptions.h"

namespace {

// The search reaches 100 samples back and 101 forward (both ends included).
constexpr std::int64_t kReachBack = 100;
constexpr std::int64_t kReachForward = 101;
// Only a clearly certain neighbour makes a ghost.
constexpr double kMatchCertainty = 0.95;
// The least a ghost loses.
constexpr double kMinPenalty = 0.3;

// t + delta kept inside the int range: candidate times may come from a
// text file, and a window past the range's end simply stops there.
int clamped(int t, std::int64_t delta) {
    const std::int64_t v = static_cast<std::int64_t>(t) + delta;
    return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

}  // namespace

GhostHunter::GhostHunter(KnowledgeBase* knowledge_base) : knowledge_base_(knowledge_base) {}

GhostHunter::~GhostHunter() = default;

void GhostHunter::hunt_ghosts() {
    if (knowledge_base_ == nullptr) throw NullPointerEx();
    auto& best = knowledge_base_->best_detections_;
    const CrossProbabilityGenerator cross(knowledge_base_);

    group_by_unit();
    for (auto& [unit, detections] : by_unit_) {
        for (auto& [time, d] : detections) {
            int match_unit = 0;
            int match_time = 0;
            double match_certainty = 0.0;
            if (!find_cross_match(d, match_unit, match_time, match_certainty)) continue;
            if (!(match_certainty > kMatchCertainty)) continue;
            // The table value is a float; widened as it is, before the floor.
            double p = cross.get_probability(unit, match_unit, time, match_time);
            if (p < kMinPenalty) p = kMinPenalty;
            d.certainty = d.certainty - p;
            // Only the candidate's own entry is written, and only if it is
            // there: the copy was taken from it.
            if (const auto u = best.find(unit); u != best.end()) {
                if (const auto e = u->second.find(time); e != u->second.end()) e->second.certainty = d.certainty;
            }
        }
    }
}

void GhostHunter::group_by_unit() {
    by_unit_.clear();
    for (const auto& [unit, detections] : knowledge_base_->best_detections_)
        for (const auto& [time, d] : detections) by_unit_[d.initial_unit_id][d.time] = d;
}

bool GhostHunter::find_cross_match(const Detection& d, int& unit, int& time, double& certainty) const {
    const auto& best = knowledge_base_->best_detections_;
    const int first = clamped(d.time, -kReachBack);
    const int last = clamped(d.time, kReachForward);
    // The match is the last qualifying entry of the scan (units ascending,
    // times ascending): the units are taken from the last one back, and the
    // first unit whose window holds a qualifying entry gives its last one.
    for (auto u = best.rbegin(); u != best.rend(); ++u) {
        const Detection* found = nullptr;
        for (auto e = u->second.lower_bound(first); e != u->second.end() && e->first <= last; ++e) {
            const Detection& c = e->second;
            if (c.initial_unit_id != d.initial_unit_id && c.certainty > d.certainty) found = &c;
        }
        if (found != nullptr) {
            unit = found->initial_unit_id;
            time = found->time;
            certainty = found->certainty;
            return true;
        }
    }
    return false;
}
