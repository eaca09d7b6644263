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

    index_by_time();
    // Lowers a candidate (unit and time its keys) that has a ghost's match;
    // whether it did.
    const auto lower = [&](int unit, int time, Detection& d) {
        int match_unit = 0;
        int match_time = 0;
        double match_certainty = 0.0;
        if (!find_cross_match(d, match_unit, match_time, match_certainty)) return false;
        if (!(match_certainty > kMatchCertainty)) return false;
        // The table value is a float; widened as it is, before the floor.
        double p = cross.get_probability(unit, match_unit, time, match_time);
        if (p < kMinPenalty) p = kMinPenalty;
        d.certainty = d.certainty - p;
        return true;
    };
    if (keys_match_fields()) {
        // Every entry is the one the copy would hold under the same keys: the
        // entries are lowered in place, in the same order.
        for (auto& [unit, detections] : best)
            for (auto& [time, d] : detections) lower(unit, time, d);
        return;
    }
    group_by_unit();
    for (auto& [unit, detections] : by_unit_) {
        for (auto& [time, d] : detections) {
            if (!lower(unit, time, d)) continue;
            // Only the candidate's own entry is written, and only if it is
            // there: the copy was taken from it.
            if (const auto u = best.find(unit); u != best.end()) {
                if (const auto e = u->second.find(time); e != u->second.end()) e->second.certainty = d.certainty;
            }
        }
    }
}

bool GhostHunter::keys_match_fields() const {
    for (const auto& [unit, detections] : knowledge_base_->best_detections_)
        for (const auto& [time, d] : detections)
            if (d.initial_unit_id != unit || d.time != time) return false;
    return true;
}

void GhostHunter::group_by_unit() {
    by_unit_.clear();
    for (const auto& [unit, detections] : knowledge_base_->best_detections_)
        for (const auto& [time, d] : detections) by_unit_[d.initial_unit_id][d.time] = d;
}

void GhostHunter::index_by_time() {
    by_time_.clear();
    std::size_t count = 0;
    for (const auto& [unit, detections] : knowledge_base_->best_detections_) count += detections.size();
    by_time_.reserve(count);
    for (const auto& [unit, detections] : knowledge_base_->best_detections_)
        for (const auto& [time, d] : detections) by_time_.push_back(TimedEntry{time, unit, &d});
    // Unit keys ascend already; a stable sort by time keeps them ascending
    // within each time.
    std::stable_sort(by_time_.begin(), by_time_.end(),
                     [](const TimedEntry& a, const TimedEntry& b) { return a.time < b.time; });
}

bool GhostHunter::find_cross_match(const Detection& d, int& unit, int& time, double& certainty) const {
    const int first = clamped(d.time, -kReachBack);
    const int last = clamped(d.time, kReachForward);
    // The scan over units ascending and times ascending ends on the
    // qualifying entry with the largest (unit, time) pair of keys: each unit
    // holds one entry per time. Within the window every entry is looked at
    // once and the largest pair kept.
    auto e = std::lower_bound(by_time_.begin(), by_time_.end(), first,
                              [](const TimedEntry& entry, int t) { return entry.time < t; });
    const TimedEntry* found = nullptr;
    for (; e != by_time_.end() && e->time <= last; ++e) {
        const Detection& c = *e->detection;
        if (c.initial_unit_id == d.initial_unit_id || !(c.certainty > d.certainty)) continue;
        if (found == nullptr || e->unit > found->unit || (e->unit == found->unit && e->time > found->time))
            found = &*e;
    }
    if (found == nullptr) return false;
    unit = found->detection->initial_unit_id;
    time = found->detection->time;
    certainty = found->detection->certainty;
    return true;
}
