// The rules of utility maximization that look at the trains of all motor
// units together and at their order in time: the presentation numbers (rank
// by first firing, the order of recruitment), reverse-order derecruitment
// (a unit recruited later stops before every unit recruited earlier), the
// drop of an isolated first firing in low-amplitude recordings, and the
// trimming of every train to the active window of its unit.
//
// "First", "second" and "last" firing always mean positions in a train's
// current track: after the firing redistribution a track need not be in time
// order, and the rules follow the track, not the earliest or latest time.
//
// In: the run context's `unit_trains_` (each train's current track and
// `number_`; `removed_` is not looked at), `best_detections_` (`time`,
// `certainty`), `templates_` (`shape_`), and the segmentation level L, the
// parameter set's `effective_scan_threshold`.
// Out: `number_` of the trains; firings removed from the current tracks;
// `trim_trains` erases (and deletes) the trains it leaves without firings.
// Nothing is printed.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "model/detection.h"

class KnowledgeBase;

class PresentationRanker {
public:
    // Bound to RUN_CONTEXT.
    PresentationRanker();
    // Bound to `context` (borrowed); NullPointerEx when null.
    explicit PresentationRanker(KnowledgeBase* context);
    virtual ~PresentationRanker();
    PresentationRanker(const PresentationRanker&) = delete;
    PresentationRanker& operator=(const PresentationRanker&) = delete;

    // The analysis window (ANALYSIS_WINDOW_START and ANALYSIS_WINDOW_END)
    // from the latest first firing and the short noise map
    // (analysis_window.h).
    void compute_analysis_window();

    // Numbers 1, 2, ... the trains that have a firing, by the time of their
    // first firing (equal times in ascending key order). A train without
    // firings keeps the number it had.
    void renumber_units();

    // For n = 1 up to the number of trains, the first train numbered n (in
    // key order; a missing number is skipped) loses its firings later than
    // the reference r, or later than r + 20000 when L < 246 (a firing at the
    // limit stays); the first train sets r to its last firing instead. Then
    // the latest of its firings from the last down to the second one that is
    // strictly earlier than r becomes the new r, so r only moves earlier. An
    // unset r is later than every firing. Trains left without firings keep
    // their entry and their number.
    void enforce_derecruitment_order();

    // Only when the largest template amplitude A of the units of the rate
    // order is close to the level (A / L < 3 and |A - L| < 100): every train
    // with more than two firings whose second firing comes more than 17500
    // samples after its first loses its first firing.
    void drop_isolated_first_firing();

    // Finds each unit's onset and the end of its active window from a
    // smoothed indicator of its detections and cuts every train to it;
    // trains left without firings (or without firings from the start) are
    // erased from `unit_trains_` and deleted. Fills the work containers
    // below; the rate order stays for `drop_isolated_first_firing`.
    void trim_trains();

    // The parts of `trim_trains`, in the order it runs them.

    // `rate_order_` from `median_ipis_`: by rate 50000 / median interval,
    // highest first, equal rates in ascending unit id.
    void order_by_rate();
    // `smoothed_indicators_`: per unit of the rate order, a 0/1 value per
    // 10-ms bin up to its last detection rounded to whole seconds, smoothed
    // over +-50 bins. A unit without detections gets an empty indicator;
    // times outside the bins mark nothing.
    void firing_indicator();
    // Raised-cosine smoothing with half-width w: s[i] is the sum, for the
    // integers k from -w to w in ascending order with i + k inside x, of
    // (hann_weight(w, k) x x[i + k]) x w x 2.0.
    static std::vector<double> hann_smooth(const std::vector<double>& values, double half_width);
    // Seconds between the earliest and the fourth latest (or, with fewer than
    // four, the latest) of the distinct times at which units of the run
    // context's `best_detections_` first fire with certainty above 0.7.
    double confident_span() const;
    // The third lowest rate of the rate order, or the highest one with fewer
    // than three units (0.0 with none).
    double compute_rate_statistics() const;
    // The amplitude weight a, from the level, the largest template amplitude
    // and the confident span S.
    double amplitude_weight(double span) const;
    // The top-rate weight b, from the level, the highest rate and S.
    double rate_ratio_weight(double span) const;
    // The rank-dependent onset factor for a reference rate below 2000; reads
    // `amplitude_weight_` and `rate_weight_`. IEEE division: a rank that
    // falls on a zero divisor gives an infinite or not-a-number factor.
    double rank_threshold(int rank, double reference_rate) const;
    // The onset factor of rank k: from the span alone when it is 8 s or
    // more, else 0.0 for a reference rate below zero (or not a number), else
    // `rank_threshold`.
    double onset_factor(int rank) const;
    // Computes the recording-wide values, then the two passes: onsets from
    // the indicators, then each moved to a confidently detected firing.
    void compute_onsets();
    // `window_ends_` from the indicators, then made monotone by recruitment.
    void compute_active_window();

    KnowledgeBase* context_;

    // Work containers of `trim_trains`, keyed by unit id; empty before it
    // runs, kept afterwards. The candidates the indicators and onsets read
    // are the run context's `best_detections_` once `trim_trains` runs
    // (nothing changes them while it does), else `best_detections_copy_`.
    std::map<std::int32_t, std::map<std::int32_t, Detection>> best_detections_copy_;
    const std::map<std::int32_t, std::map<std::int32_t, Detection>>* candidates_ = nullptr;  // borrowed
    std::map<std::int32_t, double> median_ipis_;
    std::vector<std::int32_t> rate_order_;
    std::map<std::int32_t, std::vector<double>> smoothed_indicators_;
    std::map<std::int32_t, std::int32_t> onsets_;
    std::map<std::int32_t, double> onset_factors_;
    std::map<std::int32_t, std::int32_t> window_ends_;

    // The recording-wide values of the onset thresholds, set by
    // `compute_onsets` before its first pass.
    double span_ = 0.0;
    double reference_rate_ = 0.0;
    double amplitude_weight_ = 0.0;
    double rate_weight_ = 0.0;

private:
    // The candidates by unit and time that the indicators and onsets read.
    const std::map<std::int32_t, std::map<std::int32_t, Detection>>& candidates() const {
        return candidates_ != nullptr ? *candidates_ : best_detections_copy_;
    }
    // The segmentation level L; NullPointerEx without a parameter set.
    double level() const;
    // 50000 / the unit's median interval.
    double rate(std::int32_t unit) const;
    // The largest template amplitude over the units of the rate order, from
    // 0.0; units without a template count for nothing.
    double largest_template_amplitude() const;
};
