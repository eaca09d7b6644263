#include "umax/fake_motor_unit_detector.h"

#include <cstdlib>
#include <utility>

namespace {

// |a - b| without overflow for any two sample times.
std::int64_t distance(std::int32_t a, std::int32_t b) {
    return std::llabs(static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b));
}

}  // namespace

FakeMotorUnitDetector::FakeMotorUnitDetector(std::map<int, std::vector<Detection>> trains,
                                             std::map<std::int32_t, std::map<std::int32_t, double>> similarity)
    : trains_(std::move(trains)), similarity_(std::move(similarity)) {}

double FakeMotorUnitDetector::similarity(std::int32_t u, std::int32_t v) const {
    const auto row = similarity_.find(u);
    if (row == similarity_.end()) return 0.0;
    const auto entry = row->second.find(v);
    return entry == row->second.end() ? 0.0 : entry->second;
}

void FakeMotorUnitDetector::find_candidate_pairs() {
    for (auto a = trains_.begin(); a != trains_.end(); ++a) {
        if (a->second.empty()) continue;
        const std::int32_t u = a->second.front().initial_unit_id;
        // A later train of the same unit takes the entry over.
        unit_to_train_[u] = a->first;
        for (auto b = a; b != trains_.end(); ++b) {
            if (b->second.empty()) continue;
            const std::int32_t v = b->second.front().initial_unit_id;
            if (v == u) continue;
            // Strictly above in both directions: similarities are single
            // precision values widened, so a stored 0.95f stays below.
            if (similarity(u, v) > similarity_threshold_ && similarity(v, u) > similarity_threshold_) {
                candidate_pairs_.push_back({u, v});
            }
        }
    }
}

void FakeMotorUnitDetector::detect_fakes() {
    // 10 ms in samples, truncated: (int)(50000.0f * 0.01) = 500.
    const std::int64_t sync_window = static_cast<std::int32_t>(sample_rate_ * 0.01);
    for (const UnitPair& pair : candidate_pairs_) {
        const int a = unit_to_train_.at(pair.a);
        const int b = unit_to_train_.at(pair.b);
        const std::vector<Detection>& firings_a = trains_.at(a);
        const std::vector<Detection>& firings_b = trains_.at(b);
        // The sparser train probes the denser one; a probes on a tie.
        const bool a_probes = firings_a.size() <= firings_b.size();
        const std::vector<Detection>& probe = a_probes ? firings_a : firings_b;
        const std::vector<Detection>& reference = a_probes ? firings_b : firings_a;

        int near = 0;
        int sync = 0;
        for (const Detection& p : probe) {
            // Only the first reference firing in list order within the near
            // window is judged, even when a later one lies closer.
            for (const Detection& q : reference) {
                const std::int64_t gap = distance(p.time, q.time);
                if (gap < near_window_) {
                    ++near;
                    if (gap < sync_window) ++sync;
                    break;
                }
            }
        }
        if (near > 0 && static_cast<double>(sync) / static_cast<double>(near) > sync_ratio_threshold_) {
            fakes_.push_back(a < b ? a : b);
        }
    }
}
