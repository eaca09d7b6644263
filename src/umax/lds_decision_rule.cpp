/*
 * Revises the firings near both ends of each motor-unit train. The constructor indexes every
 * current firing and candidate by time and caches each unit's template peak and channel.
 * trim_train_ends must run first: it fills offsets_ and strips the firings near each end.
 * extend_from_first and extend_from_last then walk those offsets and pass each window to decide.
 * decide picks the unit's indexed detections in the window and may add a copy to the unit's
 * trains.
 */
#include "umax/lds_decision_rule.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "app/knowledge_base.h"
#include "model/exceptions.h"
#include "model/motor_unit_train.h"
#include "model/timer.h"
#include "model/track.h"
#include "signal/multichannel_routines.h"
#include "signal/recording_data.h"
#include "umax/template_lookup.h"

namespace {

// Starting distance for the search: a candidate is recorded only when it lies strictly nearer the
// centre than this.
constexpr std::int64_t kNoDistance = 2147483647;
// Marks "nothing recorded yet". A window whose ratio still holds this value at the end adds
// nothing.
constexpr double kNoRatio = -1.0;

// x^n by repeated squaring, n >= 0.
double integer_power(double x, int n) {
    // Example with n = 3: z = x, then x becomes x^2 and z = x^3, then k reaches 0. With n = 0 the
    // loop returns 1.0 at once.
    double z = 1.0;
    for (unsigned k = static_cast<unsigned>(n);; x *= x) {
        if (k & 1u) z *= x;
        if ((k >>= 1) == 0) return z;
    }
}


}  // namespace

LDS_DecisionRule::LDS_DecisionRule(KnowledgeBase* knowledge_base) : knowledge_base_(knowledge_base) {
    if (knowledge_base_ == nullptr) throw NullPointerEx();
    KnowledgeBase& kb = *knowledge_base_;
    // Left null when there is no recording; decide then records no candidate and adds nothing.
    if (kb.recording_ != nullptr) recording_ = &kb.recording_->upsampled_;

    for (const auto& [unit, candidates] : kb.best_detections_) unit_ids_.insert(unit);

    for (const auto& [key, train] : kb.unit_trains_) {
        for (Detection* d : train->track_.detections_) {
            // Holding a counted reference keeps each firing alive after Track::remove, so its
            // time_index_ entry stays readable.
            held_firings_.emplace_back(d);
            time_index_.push_back(TimedDetection{d->time, d});
        }
    }
    for (const auto& [unit, candidates] : kb.best_detections_) {
        // These pointers refer straight into best_detections_, so that map must not change while
        // the rule lives.
        for (const auto& [time, d] : candidates) time_index_.push_back(TimedDetection{d.time, &d});
    }
    // The index must be sorted for the binary searches in decide. The stable sort keeps train
    // firings ahead of candidates that have the same time.
    std::stable_sort(time_index_.begin(), time_index_.end(),
                     [](const TimedDetection& a, const TimedDetection& b) { return a.time < b.time; });

    // A unit without a template gets the default one, whose empty shape
    // gives peak -1.0 and channel -1.
    for (int w : unit_ids_) unit_peak_[w] = max_value(template_inserting_default(kb, w).shape_);
    for (const auto& [key, train] : kb.unit_trains_) {
        // unit_of reads the first firing, so empty trains are skipped.
        if (train->track_.detections_.empty()) continue;
        const int u = unit_of(*train);
        unit_channel_[u] = argmax_channel(template_inserting_default(kb, u).shape_);
    }
}

LDS_DecisionRule::~LDS_DecisionRule() = default;

const std::vector<int>& LDS_DecisionRule::offsets_of(int u) const {
    // Every train the extensions walk was given its intervals by the trim.
    auto it = offsets_.find(u);
    // The extensions index x[0] to x[kSteps - 1]. When two trains share a unit, both append their
    // intervals, so the list can be longer.
    if (it == offsets_.end() || it->second.size() < static_cast<std::size_t>(kSteps)) throw NotFoundEx();
    return it->second;
}

int LDS_DecisionRule::unit_of(const MotorUnitTrain& train) { return train.track_.detections_.front()->initial_unit_id; }

std::vector<int> LDS_DecisionRule::expected_intervals(int v) {
    const int n = kSteps;
    std::vector<int> x;
    x.reserve(n);
    for (int k = 0; k < n; ++k) {
        // b = 1.05^((n-k)^2/n^2), so b^(n-k) = 1.05^((n-k)^3/n^2). With v = 1000: x_0 = trunc(1000
        // x 1.05^20) = 2653 and x_19 = trunc(1000.12) = 1000.
        const double b = std::exp(std::log(kGrowth) * (1.0 / (n * n)) * (k - n) * (k - n));
        x.push_back(static_cast<int>(v * integer_power(b, n - k)));
    }
    return x;
}

void LDS_DecisionRule::trim_train_ends() {
    RUN_TIMER.print_so_far();
    for (auto& [key, train] : knowledge_base_->unit_trains_) {
        Track& track = train->track_;
        if (track.detections_.empty()) continue;
        // A train without a positive mean interval (a single firing) would
        // get windows of width 0 all at one instant, and the same candidate
        // copied into it once per window.
        const int v = track.mean_ipi_samples_;
        if (v <= 0) continue;
        const std::vector<int> x = expected_intervals(v);
        std::vector<int>& offsets = offsets_[unit_of(*train)];
        // The offsets are appended before the length test below, so even an untrimmed train has
        // offsets for the extensions.
        offsets.insert(offsets.end(), x.begin(), x.end());
        // The sum uses 64 bits so that twenty large intervals cannot overflow.
        std::int64_t s = 0;
        for (int xk : x) s += xk;

        const std::int64_t first_limit = track.detections_.front()->time + s;
        const std::int64_t last_limit = track.detections_.back()->time - s;
        // A train shorter than 2S keeps every firing.
        if (last_limit - first_limit < 0) continue;
        // After each removal the scan starts again at the second firing.
        for (;;) {
            Detection* victim = nullptr;
            for (std::size_t i = 1; i < track.detections_.size(); ++i) {
                const std::int64_t t = track.detections_[i]->time;
                // Both limits are inclusive. Because the scan starts at index 1, the first firing
                // always stays, while the last firing (time >= last_limit) is removed.
                if (t <= first_limit || t >= last_limit) {
                    victim = track.detections_[i];
                    break;
                }
            }
            if (victim == nullptr) break;
            // Removing a firing changes the vector, so the search starts again from the beginning.
            track.remove(victim);
        }
    }
}

void LDS_DecisionRule::extend_from_first() {
    for (auto& [key, train] : knowledge_base_->unit_trains_) {
        const Track& track = train->track_;
        if (track.detections_.empty() || track.mean_ipi_samples_ <= 0) continue;
        const int u = unit_of(*train);
        const std::vector<int>& x = offsets_of(u);
        std::int64_t c = track.detections_.front()->time;
        // Window centres fall at front + x_0, front + x_0 + x_1, and so on. Example: x_0 = 2653
        // gives half = 1326.
        for (int k = 0; k < kSteps; ++k) {
            c += x[k];
            const std::int64_t half = static_cast<int>(x[k] * kWindowFraction);
            // decide only adds firings to tracks, never entries to unit_trains_, so this loop over
            // the map stays valid.
            decide_in_window(c - half, half + c, u);
        }
    }
}

void LDS_DecisionRule::extend_from_last() {
    for (auto& [key, train] : knowledge_base_->unit_trains_) {
        const Track& track = train->track_;
        if (track.detections_.empty() || track.mean_ipi_samples_ <= 0) continue;
        const int u = unit_of(*train);
        const std::vector<int>& x = offsets_of(u);
        std::int64_t c = track.detections_.back()->time;
        // The intervals are taken shortest first (x_19 is about v) and grow towards x_0 as the
        // walk moves past the last firing.
        for (int k = kSteps - 1; k >= 0; --k) {
            c += x[k];
            const std::int64_t half = static_cast<int>(x[k] * kWindowFraction);
            decide_in_window_trailing(c - half, half + c, u);
        }
    }
}

void LDS_DecisionRule::decide_in_window(std::int64_t lo, std::int64_t hi, int u) { decide(lo, hi, u, false); }

void LDS_DecisionRule::decide_in_window_trailing(std::int64_t lo, std::int64_t hi, int u) {
    decide(lo, hi, u, true);
}

void LDS_DecisionRule::decide(std::int64_t lo, std::int64_t hi, int u, bool trailing) {
    constexpr std::int64_t kMinTime = std::numeric_limits<int>::min();
    constexpr std::int64_t kMaxTime = std::numeric_limits<int>::max();
    // Times in the index are ints, so a window wholly outside the int range cannot hold anything.
    if (hi < lo || hi < kMinTime || lo > kMaxTime) return;

    // The unit's candidates in time order (equal times in insertion order),
    // then by descending certainty, keeping that order among equals.
    std::vector<const Detection*> candidates;
    const int first = static_cast<int>(std::max(lo, kMinTime));
    const int last = static_cast<int>(std::min(hi, kMaxTime));
    // upper_bound makes hi inclusive. Copies added by earlier windows are not in the index, so
    // they are never candidates here.
    const auto end = std::upper_bound(time_index_.begin(), time_index_.end(), last,
                                      [](int t, const TimedDetection& e) { return t < e.time; });
    auto it = std::lower_bound(time_index_.begin(), time_index_.end(), first,
                               [](const TimedDetection& e, int t) { return e.time < t; });
    for (; it != end; ++it) {
        if (it->detection->initial_unit_id == u) candidates.push_back(it->detection);
    }
    if (candidates.empty()) return;
    // After this sort, candidates.front() is the most certain detection, the earliest one among
    // ties.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Detection* a, const Detection* b) { return a->certainty > b->certainty; });

    // The channel is -1 for a unit without a template; a candidate off the
    // recording or without a channel records nothing, but stays in the
    // certainty order.
    const auto channel_it = unit_channel_.find(u);
    const int channel = channel_it == unit_channel_.end() ? -1 : channel_it->second;
    const std::vector<double>* samples = nullptr;
    if (recording_ != nullptr && channel >= 0 && static_cast<std::size_t>(channel) < recording_->size()) {
        samples = &(*recording_)[channel];
    }
    const auto peak_it = unit_peak_.find(u);
    const double peak = peak_it == unit_peak_.end() ? 0.0 : peak_it->second;

    // Integer division truncates: a window of 10 to 13 has its centre at 11.
    const std::int64_t centre = (lo + hi) / 2;
    double recorded_ratio = kNoRatio;
    std::int64_t recorded_distance = kNoDistance;
    for (const Detection* d : candidates) {
        if (samples == nullptr || d->time < 0 || static_cast<std::size_t>(d->time) >= samples->size()) continue;
        const double ratio = (*samples)[d->time] / peak;
        const std::int64_t distance = std::llabs(d->time - centre);
        // In a non-trailing window, the first usable candidate is recorded whenever its ratio is
        // at least -1.0. The recorded values only decide whether anything is added at all.
        if (distance < recorded_distance && (trailing || ratio >= recorded_ratio)) {
            recorded_ratio = ratio;
            recorded_distance = distance;
        }
    }
    if (recorded_ratio == kNoRatio) return;

    // The copy is always of the most certain candidate, not of the one the search recorded.
    RefPtr<Detection> firing = copy_detection(*candidates.front());
    firing->initial_unit_id = u;
    for (auto& [key, train] : knowledge_base_->unit_trains_) {
        Track& track = train->track_;
        if (!track.detections_.empty() && unit_of(*train) == u) track.add(firing.get());
    }
}
