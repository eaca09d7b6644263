/*
 * Applies the rules of utility maximization that look at all motor-unit trains together, working
 * on the run context's `unit_trains_` in place. `trim_trains` drives a chain over the shared work
 * containers: median intervals per unit, then the rate order, smoothed firing indicators, onsets
 * and window ends, and finally the cut of every train. `compute_onsets` must run before
 * `compute_active_window`, which reads `onset_factors_` and `onsets_`.
 * `largest_template_amplitude` walks `rate_order_`, so `drop_isolated_first_firing` and
 * `amplitude_weight` see only the units that `trim_trains` ordered. `renumber_units` sets the
 * numbers that `enforce_derecruitment_order` looks trains up by.
 */
#include "umax/presentation_ranker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <set>

#include "app/knowledge_base.h"
#include "model/exceptions.h"
#include "model/motor_unit_train.h"
#include "model/process_values.h"
#include "model/track.h"
#include "params/parameter_set.h"
#include "signal/multichannel_routines.h"
#include "signal/noise_maps.h"
#include "umax/analysis_window.h"

namespace {

// Below this level the derecruitment cut allows 20000 samples (0.4 s).
constexpr double kLowLevel = 246.0;
constexpr std::int64_t kLowLevelTolerance = 20000;

// Half-width in bins (10 ms each) of the indicator smoothing.
constexpr double kSmoothingHalfWidth = 50.0;

// Sample of indicator bin i. Written as the product the windows are defined
// by, not i * 500: the product rounds below the exact value for some bins
// (bin 29 is sample 14499).
std::int64_t bin_sample(std::int64_t i) {
    return static_cast<std::int64_t>(static_cast<double>(i) * 0.01 * 50000.0);
}

// Whether a smoothed value counts as above a threshold: a threshold that is
// not a number counts every value as above it.
bool above(double threshold, double value) { return !(threshold >= value); }

// Precondition: the track holds a firing, since `front()` of an empty vector is undefined; every
// caller here checks that first.
std::int32_t unit_of(const MotorUnitTrain& train) { return train.track_.detections_.front()->initial_unit_id; }

// Removes from the track every firing for which `drop` holds.
template <typename Pred>
void remove_where(Track& track, Pred drop) {
    // The firings are gathered before any is removed, so the scan never walks a vector that
    // `track.remove` may be changing.
    std::vector<Detection*> doomed;
    for (Detection* d : track.detections_)
        if (drop(*d)) doomed.push_back(d);
    for (Detection* d : doomed) track.remove(d);
}

}  // namespace

// Delegates, so a null RUN_CONTEXT raises NullPointerEx here as well.
PresentationRanker::PresentationRanker() : PresentationRanker(RUN_CONTEXT) {}

PresentationRanker::PresentationRanker(KnowledgeBase* context) : context_(context) {
    if (context_ == nullptr) throw NullPointerEx();
}

PresentationRanker::~PresentationRanker() = default;

double PresentationRanker::level() const {
    if (context_->parameters_ == nullptr) throw NullPointerEx();
    return context_->parameters_->effective_scan_threshold;
}

// Throws std::out_of_range for a unit without a median; a median of 2500 samples gives 20 firings
// a second.
double PresentationRanker::rate(std::int32_t unit) const { return SAMPLE_RATE / median_ipis_.at(unit); }

// Starts from 0.0 and only counts units of `rate_order_`, so before `trim_trains` fills that order
// the result is 0.0.
double PresentationRanker::largest_template_amplitude() const {
    double largest = 0.0;
    for (std::int32_t u : rate_order_) {
        auto it = context_->templates_.find(u);
        if (it == context_->templates_.end()) continue;
        const double amplitude = max_abs(it->second.shape_);
        if (amplitude > largest) largest = amplitude;
    }
    return largest;
}

// ---------------------------------------------------------------------------
// Numbering and derecruitment

void PresentationRanker::compute_analysis_window() { ::compute_analysis_window(*context_); }

void PresentationRanker::renumber_units() {
    std::vector<MotorUnitTrain*> ranked;
    for (const auto& [key, train] : context_->unit_trains_)
        if (!train->track_.detections_.empty()) ranked.push_back(train);
    // Example: keys 1, 2, 3 with first firings at 300, 100, 300 give key 2 number 1, key 1 number
    // 2, key 3 number 3.
    std::stable_sort(ranked.begin(), ranked.end(), [](const MotorUnitTrain* a, const MotorUnitTrain* b) {
        return a->track_.detections_.front()->time < b->track_.detections_.front()->time;
    });
    std::int32_t number = 0;
    for (MotorUnitTrain* train : ranked) train->number_ = ++number;
}

void PresentationRanker::enforce_derecruitment_order() {
    auto& trains = context_->unit_trains_;
    if (trains.empty()) return;
    const bool low_level = level() < kLowLevel;

    // Unset: later than every firing.
    std::optional<std::int64_t> reference;
    // Numbers above the count of trains are never visited, and each n costs a scan of all trains.
    const std::int64_t count = static_cast<std::int64_t>(trains.size());
    for (std::int64_t n = 1; n <= count; ++n) {
        MotorUnitTrain* numbered = nullptr;
        for (const auto& [key, train] : trains) {
            if (train->number_ == n) {
                numbered = train;
                break;
            }
        }
        if (numbered == nullptr) continue;
        Track& track = numbered->track_;

        // When train 1 is empty, r stays unset and no train is cut until some train sets it.
        if (n == 1) {
            if (!track.detections_.empty()) reference = track.detections_.back()->time;
        } else if (reference) {
            const std::int64_t limit = *reference + (low_level ? kLowLevelTolerance : 0);
            remove_where(track, [limit](const Detection& d) { return d.time > limit; });
        }

        // From the last firing down to the second; the first is never looked at.
        for (std::size_t i = track.detections_.size(); i-- > 1;) {
            const std::int64_t t = track.detections_[i]->time;
            if (!reference || t < *reference) {
                reference = t;
                break;
            }
        }
    }
}

void PresentationRanker::drop_isolated_first_firing() {
    const double largest = largest_template_amplitude();
    const double l = level();
    // Example: A = 400, L = 350 gives a ratio of 1.14 and a gap of 50, so trains are cut. A = 0,
    // with no template or an empty rate order, returns whenever L >= 100.
    if (largest / l >= 3.0 || std::fabs(largest - l) >= 100.0) return;
    for (const auto& [key, train] : context_->unit_trains_) {
        Track& track = train->track_;
        if (track.detections_.size() <= 2) continue;
        const std::int64_t first = track.detections_[0]->time;
        const std::int64_t second = track.detections_[1]->time;
        // 17500 samples is 0.35 s at 50000 samples a second; a train of two firings keeps both.
        if (second - first > 17500) track.remove(track.detections_[0]);
    }
}

// ---------------------------------------------------------------------------
// Trimming to active windows

void PresentationRanker::trim_trains() {
    // Read where they are: a copy of every candidate cost as much as the
    // rest of the step.
    candidates_ = &context_->best_detections_;
    for (const auto& [key, train] : context_->unit_trains_) {
        if (train->track_.detections_.empty()) continue;
        const std::int32_t u = unit_of(*train);
        // Only a missing unit gets a median, so a median kept from an earlier call stays. Of two
        // trains whose first firings share a unit, the earlier in key order sets it.
        if (median_ipis_.count(u) == 0) median_ipis_[u] = train->track_.median_ipi();
    }
    // The order matters: the indicators follow the rate order, and the onsets need both the order
    // and the indicators.
    order_by_rate();
    firing_indicator();
    compute_onsets();
    compute_active_window();

    auto& trains = context_->unit_trains_;
    for (auto it = trains.begin(); it != trains.end();) {
        MotorUnitTrain* train = it->second;
        Track& track = train->track_;
        if (!track.detections_.empty()) {
            const std::int32_t u = unit_of(*train);
            // `u` is in `median_ipis_` from the loop above, so `at` finds its onset and window
            // end.
            const std::int32_t onset = onsets_.at(u);
            const std::int32_t end = window_ends_.at(u);
            // Both cuts are strict, so a firing exactly at the onset or at the end stays.
            remove_where(track, [onset](const Detection& d) { return d.time < onset; });
            remove_where(track, [end](const Detection& d) { return d.time > end; });
        }
        if (track.detections_.empty()) {
            // The entry is erased before the train is deleted; `erase` returns the next iterator.
            it = trains.erase(it);
            delete train;
        } else {
            ++it;
        }
    }
}

void PresentationRanker::order_by_rate() {
    rate_order_.clear();
    for (const auto& [u, median] : median_ipis_) rate_order_.push_back(u);
    // Example: a median of 2500 (20/s) ranks ahead of a median of 5000 (10/s).
    std::stable_sort(rate_order_.begin(), rate_order_.end(),
                     [this](std::int32_t a, std::int32_t b) { return rate(a) > rate(b); });
}

void PresentationRanker::firing_indicator() {
    for (std::int32_t u : rate_order_) {
        std::vector<double> x;
        const auto found = candidates().find(u);
        if (found != candidates().end() && !found->second.empty()) {
            const auto& detections = found->second;
            const double last = detections.rbegin()->second.time;
            // The time to the last detection rounded to whole seconds, 100
            // bins a second; a recording that ends before its first half
            // second has none.
            const int bins = std::max(static_cast<int>(last / 50000.0 + 0.5) * 100, 0);
            x.assign(static_cast<std::size_t>(bins), 0.0);
            for (const auto& [time, d] : detections) {
                const int b = static_cast<int>(d.time / 50000.0 * 100.0);
                // A bin holds 1.0 however many detections fall in it: an indicator, not a count.
                if (b >= 0 && b < bins) x[static_cast<std::size_t>(b)] = 1.0;
            }
        }
        // A unit without candidates gets an empty vector, and smoothing an empty vector gives an
        // empty one.
        smoothed_indicators_[u] = hann_smooth(x, kSmoothingHalfWidth);
    }
}

std::vector<double> PresentationRanker::hann_smooth(const std::vector<double>& values, double half_width) {
    const std::int64_t n = static_cast<std::int64_t>(values.size());
    // For w = 50 the weights run from k = -50 to 50, 101 of them; for w = 2.5 they run from -2 to
    // 2.
    const std::int64_t k_low = static_cast<std::int64_t>(std::ceil(-half_width));
    const std::int64_t k_high = static_cast<std::int64_t>(std::floor(half_width));
    // The weights do not depend on i: computed once, they are the very
    // values a call per term would give.
    std::vector<double> weight;
    for (std::int64_t k = k_low; k <= k_high; ++k)
        weight.push_back(hann_weight(half_width, static_cast<double>(k)));

    std::vector<double> s(values.size(), 0.0);
    for (std::int64_t i = 0; i < n; ++i) {
        double sum = 0.0;
        // Near either edge only the terms inside x are summed, with no padding, so the first and
        // last bins get fewer terms.
        for (std::int64_t k = std::max(k_low, -i); k <= k_high && i + k < n; ++k)
            sum += weight[static_cast<std::size_t>(k - k_low)] * values[static_cast<std::size_t>(i + k)] * half_width *
                   2.0;
        s[static_cast<std::size_t>(i)] = sum;
    }
    return s;
}

double PresentationRanker::confident_span() const {
    std::set<std::int64_t> times;
    for (const auto& [u, detections] : context_->best_detections_) {
        // Per unit, only its first detection in time-key order above 0.7 counts; the set merges
        // units that share that time.
        for (const auto& [time, d] : detections) {
            if (d.certainty > 0.7) {
                times.insert(d.time);
                break;
            }
        }
    }
    const std::size_t m = times.size();
    if (m == 0) return 0.0;
    const std::int64_t earliest = *times.begin();
    // Without the three units recruited last.
    const std::int64_t latest = m >= 4 ? *std::prev(times.end(), 4) : *times.rbegin();
    return static_cast<double>(latest - earliest) * 2e-5;
}

double PresentationRanker::compute_rate_statistics() const {
    if (rate_order_.empty()) return 0.0;
    std::vector<double> rates;
    for (std::int32_t u : rate_order_) rates.push_back(rate(u));
    std::sort(rates.begin(), rates.end());
    // Example: rates 8, 12, 15, 20 give 15; rates 8, 12 give 12.
    return rates.size() >= 3 ? rates[2] : rates.back();
}

double PresentationRanker::amplitude_weight(double span) const {
    const double l = level();
    double largest = 0.0;
    // Outside 246 < L < 750 the amplitude stays 0.0, so the early block always applies there. For
    // L >= 750 the result is then 0.0 or 4.0.
    if (l > 246.0 && l < 750.0) largest = largest_template_amplitude();
    if (largest < 3500.0) {
        if (span < 1.0) return 0.0;
        if (l > 275.0) return 4.0;
    }

    double w;
    if (l < 246.0)
        w = 0.0;
    else if (l < 500.0)
        w = 1.0 + (l - 246.0) * (1.0 / 246.0) * 2.0;
    else if (l < 750.0)
        w = 3.0 + (l - 500.0) * 0.004;
    else
        w = 4.0;

    // Example: L = 260, A = 300, S >= 1: the ramp gives 1.11, then the ratio 1.15 and gap 40 set w
    // to 4.0. With L = 400, A = 5000 it stays at 1 + 154 / 246 * 2 = 2.25.
    if (largest > 0.0 && largest / l < 3.0 && std::fabs(largest - l) < 100.0) w = 4.0;

    if (l > 180.0 && l < 220.0 && !rate_order_.empty()) {
        const double b = largest_template_amplitude();
        if (b > 1200.0 && b < 1700.0) w = 1.5;
    }
    return w;
}

double PresentationRanker::rate_ratio_weight(double span) const {
    double v = 1.5;
    if (!rate_order_.empty()) {
        const double top = rate(rate_order_.front());
        if (top > 40.0)
            v = 1.0;
        else if (top > 30.0)
            v = 1.5 - (top - 30.0) * 0.5 * 0.1;
    }
    if (span < 1.2) v = 1.0;

    const double l = level();
    if (l < 500.0) return 1.0;
    if (l >= 2000.0) return v;
    // Example: top rate 35, S = 2, L = 1250: v = 1.5 - 5 * 0.05 = 1.25, giving 0.25 * 750 / 1500 +
    // 1 = 1.125.
    return (v - 1.0) * (l - 500.0) * (1.0 / 1500.0) + 1.0;
}

double PresentationRanker::rank_threshold(int rank, double reference_rate) const {
    if (reference_rate > 2000.0) return 2.0;
    if (!(reference_rate >= 0.0)) return 1.0;
    // A zero threshold makes every positive smoothed value count as above it.
    if (amplitude_weight_ == 0.0) return 0.0;

    const double l = level();
    const double base = l >= 300.0 ? rate_weight_ : 0.0;
    const double d = amplitude_weight_ - base;
    const int count = static_cast<int>(rate_order_.size());
    // Example with 20 units: q = 15 and p = 17. With a = 3 and base 0, rank 6 gives 0.2, rank 16
    // gives 1.5 + 0.5 = 2.0, and rank 19 gives 2 / 2 * 1 + 2 = 3.0.
    const int q = static_cast<int>(count * 3 * 0.25);
    const int p = static_cast<int>(count * 7 * 0.125);
    const double sixth = 1.0 / 6.0;
    const double third = 1.0 / 3.0;
    const double k = rank;
    if (rank <= q) return k / q * (d * sixth) + base;
    if (rank <= p) return (k - q) / (p - q - 1) * (d * 2.0 * third - 0.5) + (d * sixth + base);
    return (k - p) / (count - p - 1) * (d * third) + (d * 2.0 * third + base);
}

double PresentationRanker::onset_factor(int rank) const {
    // Example: rank 5 of 10 units gives 5 / 10 * 3 + 1 = 2.5.
    if (span_ >= 8.0) return static_cast<double>(rank) / static_cast<double>(rate_order_.size()) * 3.0 + 1.0;
    if (!(reference_rate_ >= 0.0)) return 0.0;
    return rank_threshold(rank, reference_rate_);
}

void PresentationRanker::compute_onsets() {
    // These four go first: `onset_factor` reads `span_` and `reference_rate_`, and
    // `rank_threshold` reads the two weights.
    span_ = confident_span();
    reference_rate_ = compute_rate_statistics();
    amplitude_weight_ = amplitude_weight(span_);
    rate_weight_ = rate_ratio_weight(span_);
    onsets_.clear();

    // First pass: the first bin above the unit's threshold more than 25 ms
    // after the previous unit's onset, at most 1 s after it once that onset
    // is positive.
    std::int64_t prev = 0;
    for (std::size_t k = 0; k < rate_order_.size(); ++k) {
        const std::int32_t u = rate_order_[k];
        const double f = onset_factor(static_cast<int>(k));
        onset_factors_[u] = f;
        const double thr = rate(u) * f;
        const std::vector<double>& s = smoothed_indicators_.at(u);
        // Used when no bin qualifies. `prev` is the onset of the previous unit in rate order, not
        // in time.
        std::int64_t onset = prev + 1250;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const std::int64_t t = bin_sample(static_cast<std::int64_t>(i));
            if (!above(thr, s[i]) || t <= prev + 1250) continue;
            onset = t;
            // Example: prev 100000 and a first qualifying bin at 200000 (2 s later) give the onset
            // 150000.
            if (static_cast<double>(t - prev) * 2e-5 > 1.0 && prev > 0)
                onset = static_cast<std::int64_t>(static_cast<double>(prev) + 50000.0);
            break;
        }
        onsets_[u] = static_cast<std::int32_t>(onset);
        prev = onset;
    }

    // Second pass: each onset moves to the first confident detection after
    // it, the required certainty lowered step by step while that detection
    // lies more than 0.5 s from the previous unit's onset.
    prev = 0;
    for (std::int32_t u : rate_order_) {
        const std::int32_t o = onsets_[u];
        const auto found = candidates().find(u);
        if (found != candidates().end()) {
            // Starting at 0.0, one pass is made, since c <= 0.2 already ends the loop.
            double c = amplitude_weight_ > 0.0 ? 0.4 : 0.0;
            for (;;) {
                const Detection* match = nullptr;
                for (const auto& [time, d] : found->second) {
                    // Detections are scanned in time-key order, so lowering c keeps the match or
                    // moves it earlier, but always after `o`. With no match the onset stays `o`.
                    if (d.time > o && d.certainty > c) {
                        match = &d;
                        break;
                    }
                }
                if (match == nullptr) break;
                onsets_[u] = match->time;
                if (std::llabs(static_cast<long long>(onsets_[u]) - prev) <= 25000 || c <= 0.2) break;
                c = c + -0.05;
            }
        }
        prev = onsets_[u];
    }
}

void PresentationRanker::compute_active_window() {
    const bool scaled = level() >= 250.0;
    for (std::int32_t u : rate_order_) {
        // Below L = 250 the end is the last bin with a positive value; above it, the threshold is
        // three quarters of the unit's onset threshold.
        const double thr = scaled ? rate(u) * (onset_factors_.at(u) * 0.75) : 0.0;
        const std::vector<double>& s = smoothed_indicators_.at(u);
        // When no bin is above the threshold, the end stays at the last bin; an empty indicator
        // gives e = -1 and an end of bin_sample(-1) = -500.
        std::int64_t e = static_cast<std::int64_t>(s.size()) - 1;
        for (std::int64_t i = e; i >= 0; --i) {
            if (above(thr, s[static_cast<std::size_t>(i)])) {
                e = i;
                break;
            }
        }
        window_ends_[u] = static_cast<std::int32_t>(bin_sample(e));
    }

    // Latest recruited first; of units with the same onset only the one of
    // the smallest id takes part.
    std::map<std::int32_t, std::int32_t> by_onset;
    for (const auto& [u, onset] : onsets_) by_onset.emplace(onset, u);
    bool first = true;
    std::int32_t m = 0;
    // Example: onsets 1000, 5000, 9000 with ends 30000, 40000, 20000 are walked latest first,
    // giving ends 40000, 40000, 20000. A unit recruited earlier never ends before one recruited
    // later.
    for (auto it = by_onset.rbegin(); it != by_onset.rend(); ++it) {
        std::int32_t& end = window_ends_[it->second];
        if (first) {
            m = end;
            first = false;
        }
        if (end < m) end = m;
        m = end;
    }
}
