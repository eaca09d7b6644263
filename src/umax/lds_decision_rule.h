// Re-decides the firings near both ends of every motor-unit train. Near the
// ends of a train the expected interval is longer than its mean and shrinks
// towards it in N = 20 steps: x_k = trunc(v * 1.05^((N - k)^3 / N^2)) for
// k = 0 .. N - 1, with v the train's recorded mean interval. The rule strips
// the firings within S = x_0 + ... + x_(N-1) samples of either end (never the
// first one), then walks forward from the first firing and from the last one
// in steps of those intervals and, in a window around each expected position,
// adds a copy of the unit's most certain candidate.
//
// In: the run context's `unit_trains_` (each train's current track and its
// `mean_ipi_samples_`), `best_detections_` (the unit's candidates),
// `templates_` (`shape_` of each unit) and `recording_` (`upsampled_`).
// Out: the current tracks of `unit_trains_` lose their trimmed firings and
// gain the added copies; `trim_train_ends` prints the elapsed-time line once.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "model/detection.h"
#include "model/ref_count.h"
#include "signal/multi_channel_signal.h"

class KnowledgeBase;
class MotorUnitTrain;

class LDS_DecisionRule {
public:
    // Borrowed; NullPointerEx when missing. Indexes every firing of every
    // train and every candidate of `best_detections_` as they are now.
    explicit LDS_DecisionRule(KnowledgeBase* knowledge_base);
    virtual ~LDS_DecisionRule();
    LDS_DecisionRule(const LDS_DecisionRule&) = delete;
    LDS_DecisionRule& operator=(const LDS_DecisionRule&) = delete;

    // Prints the elapsed-time line, appends each train's N intervals to
    // `offsets_` of its unit and removes the firings within S of either end.
    void trim_train_ends();
    // One window per interval after the first firing of every train.
    void extend_from_first();
    // One window per interval after the last firing of every train, the
    // intervals taken in reverse order.
    void extend_from_last();

    // One decision window [lo, hi] (both ends included) for unit u. The
    // unit's indexed firings and candidates in the window are visited by
    // descending certainty (time order among equals); one is recorded when
    // its recording sample over the unit's peak is not below the recorded
    // ratio (from -1.0) and it lies strictly nearer the window's centre than
    // the recorded one. When the recorded ratio ends other than -1.0, a copy
    // of the most certain candidate goes into every non-empty train of u.
    void decide_in_window(std::int64_t lo, std::int64_t hi, int u);
    // The same, recording candidates on their distance to the centre alone.
    void decide_in_window_trailing(std::int64_t lo, std::int64_t hi, int u);

    // The N expected intervals x_0 .. x_(N-1) for a mean interval of v samples.
    static std::vector<int> expected_intervals(int v);

    // Half-width of a window as a fraction of its interval, the base of the
    // interval growth, and the number of steps N.
    static constexpr double kWindowFraction = 0.5;
    static constexpr double kGrowth = 1.05;
    static constexpr int kSteps = 20;

    KnowledgeBase* knowledge_base_;
    std::map<int, std::vector<int>> offsets_;
    const MultiChannelSignal* recording_ = nullptr;  // borrowed; null without a recording
    // Every firing of every train and every candidate of `best_detections_`
    // (which nothing changes while the rule runs), by time; equal times keep
    // insertion order, the firings first.
    struct TimedDetection {
        int time;
        const Detection* detection;  // a firing of `held_firings_`, or borrowed
    };
    std::vector<TimedDetection> time_index_;
    // A reference of the rule's own to each indexed firing, so a firing the
    // trim removes stays readable.
    std::vector<RefPtr<Detection>> held_firings_;
    std::set<int> unit_ids_;  // the units of `best_detections_`
    // Largest sample of the template shape of each unit of `unit_ids_`
    // (-1.0 without a template); a unit missing here counts with 0.0.
    std::map<int, double> unit_peak_;
    // Channel of the largest positive template sample of each train's unit
    // (-1 without a template).
    std::map<int, int> unit_channel_;

private:
    // The first N intervals of unit u; NotFoundEx before the trim gave any.
    const std::vector<int>& offsets_of(int u) const;
    void decide(std::int64_t lo, std::int64_t hi, int u, bool trailing);
    // The unit a train belongs to: the initial unit of its first firing.
    static int unit_of(const MotorUnitTrain& train);
};
