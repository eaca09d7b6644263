// Scores a decomposition against the truth of a synthetic recording: each
// found train is matched to at most one true unit (an optimal assignment over
// the hit counts), each matched pair at one constant lag, a hit being a found
// firing within a tolerance of a true firing, each used at most once.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

struct ScoringOptions {
    std::int64_t tolerance = 25;  // samples at 50 kHz: 0.5 ms
    std::int64_t max_lag = 250;   // samples at 50 kHz: 5 ms either way
    // Firings before this sample (of the truth and of the found trains) are
    // left out: the band-pass filter's lead-in holds no signal.
    std::int64_t ignore_before = 0;
};

struct UnitScore {
    int true_unit = -1;
    int found_train = -1;
    std::int64_t lag = 0;  // found time - true time
    std::int64_t true_positives = 0;
    std::int64_t false_negatives = 0;
    std::int64_t false_positives = 0;
    double sensitivity() const;
    double precision() const;
    // TP / (TP + FN + FP)
    double rate_of_agreement() const;
};

struct DecompositionScore {
    std::vector<UnitScore> matched;  // ascending true unit
    std::vector<int> missed_units;   // true units without a found train
    std::vector<int> false_trains;   // found trains matched to no true unit
};

// The 50 kHz sample of a 20 kHz input sample: where the conversion to the
// working rate puts it in the whole recording.
inline double true_time_at_working_rate(std::int64_t sample_20k) { return 2.5 * static_cast<double>(sample_20k) + 12.0; }

// Hits of `found` on `truth` (both ascending) at a constant lag: a two-pointer
// walk that pairs each found firing with the earliest unused true firing
// within the tolerance.
std::int64_t count_hits(const std::vector<std::int64_t>& truth, const std::vector<std::int64_t>& found, std::int64_t lag,
                        std::int64_t tolerance);

// The lag in [-max_lag, max_lag] that gives the most hits (the smallest lag in
// magnitude, then the smaller, on a tie) and that number of hits.
std::pair<std::int64_t, std::int64_t> best_lag(const std::vector<std::int64_t>& truth,
                                               const std::vector<std::int64_t>& found, const ScoringOptions& options);

// An assignment of rows to columns that maximises the summed weight (weights
// >= 0; rows and columns may differ in number). Returns, for each row, its
// column or -1.
std::vector<int> max_weight_assignment(const std::vector<std::vector<double>>& weight);

DecompositionScore score_decomposition(const std::map<int, std::vector<std::int64_t>>& truth,
                                       const std::map<int, std::vector<std::int64_t>>& found,
                                       const ScoringOptions& options = ScoringOptions());
