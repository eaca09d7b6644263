// The whole program on a synthetic recording, scored against the writer's
// truth: the recording is written in a folder, `ombrel` decomposes it there
// and its firing-times file is matched to the true firings, unit by unit,
// with the units' strength (action potential peak over the noise) and the
// firings that overlap another unit's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/firing_scorer.h"
#include "support/parameter_files.h"

struct AccuracyCase {
    int channels = 4;
    double seconds = 20.0;
    int units = 6;
    double snr_db = 20.0;
    std::uint64_t seed = 1;
    double ramp = 0.0;
    bool similar_pair = false;
    // Every unit's mean firing rate is drawn from this range (Hz).
    double rate_lo_hz = 8.0;
    double rate_hi_hz = 25.0;
    // Surface potentials of 20 .. 300 uV over 2 .. 5 uV of noise, as the
    // program was designed for (`snr_db` does not apply), in place of the
    // writer's default 300 .. 1500 counts at `snr_db`.
    bool design_scale = false;
    // Parameter values that replace the example's (the channel selection is
    // set from `channels` first).
    ParameterValues overrides;
};

// Two firings of different units overlap when they lie within this many
// samples at 50 kHz (1 ms): their action potentials' peaks superimpose.
inline constexpr std::int64_t kOverlapWindow = 50;

// Strong units: action potential peak at least this many times the noise's
// standard deviation.
inline constexpr double kStrongUnitRatio = 10.0;

struct UnitAccuracy {
    int true_unit = 0;
    double peak_over_noise = 0.0;
    std::int64_t true_firings = 0;      // scored ones (after the lead-in)
    std::optional<UnitScore> score;     // none when the unit was missed
    std::int64_t overlapping_firings = 0;
    std::int64_t overlapping_hits = 0;
    double rate_of_agreement() const { return score ? score->rate_of_agreement() : 0.0; }
};

struct AccuracyReport {
    std::string failure;  // empty when the writer and the program ran
    int program_status = -1;
    std::vector<UnitAccuracy> units;  // ascending true unit
    std::vector<int> false_trains;
    int found_trains = 0;

    int matched_units() const;
    int strong_units() const;
    int strong_matched_units() const;
    // Median rate of agreement over the strong units, a missed one counting
    // as 0 (0 when there is no strong unit).
    double median_strong_rate_of_agreement() const;
    // Medians over the units that a train was matched to (0 when none).
    double median_found_sensitivity() const;
    double median_found_precision() const;
    std::int64_t overlapping_firings() const;
    std::int64_t overlapping_hits() const;
    // Share of all true firings that overlap another unit's and were found
    // by the train matched to their unit.
    double overlapping_sensitivity() const;
};

// The scoring options for a writer recording: the band-pass filter's lead-in
// (the first 4097 input samples become 0) and the tail of a potential cut by
// it are left out.
ScoringOptions accuracy_scoring_options();

// Writes the recording in `folder`, runs the program there on it with the
// example parameters and the case's overrides, and scores the result.
AccuracyReport run_accuracy_case(const AccuracyCase& c, const std::string& folder);

// Scores found trains against true firings (both at 50 kHz, keyed by train
// and by unit), with each unit's peak over the noise from `ratios` (0 when
// absent).
AccuracyReport score_accuracy(std::map<int, std::vector<std::int64_t>> truth,
                              std::map<int, std::vector<std::int64_t>> found, const std::map<int, double>& ratios);

// The median of `v` (the midpoint of the middle two for an even count; 0
// when empty).
double median_of(std::vector<double> v);

// One line per true unit and a summary, for people.
void print_accuracy_report(std::ostream& out, const AccuracyCase& c, const AccuracyReport& r);
