// The analysis behind the correlations step: the run's template trail file,
// which templates were stored in the template trail often enough for the
// length of the recording, and how alike every pair of those kept templates
// is (a banded similarity, the best lag and a cross-probability table per
// ordered pair). Lives for one call of the correlations step.
//
// In: the run context's `candidate_units_` (their run tags and their tracks'
// detections), `template_trails_` (the versions per template id),
// `active_segments_` (the span of the recording), `templates_` (`waveform_`
// of each kept id) and `recording_` (the signal at 50 kHz).
// Out: the template trail file; `surface_records_` gains one single-id set per kept template, in the
// order they were kept; `pair_similarity_`[o][u] and, through `lags_`,
// `template_lags_`[o][u] for every ordered pair of distinct kept templates
// (and `template_lags_`[0][0] = 0 when exactly one was kept);
// `cross_probabilities_`[o][u] for every ordered pair, each template with
// itself included. The trail check prints its lines on the standard output.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "signal/multi_channel_signal.h"

class KnowledgeBase;
class MotorUnitTemplate;
class Track;

class MotorUnitAnalyzer {
public:
    // Borrowed; NullPointerEx when missing. Takes the run context's run tag.
    explicit MotorUnitAnalyzer(KnowledgeBase* knowledge_base);

    // Files the track of every candidate unit of this run that has a firing
    // in `tracks_by_first_firing_`, under the time of its first firing;
    // units with equal keys stay in ascending unit id.
    void collect_units();

    // Writes the template trail file `name`, then runs analyse_templates(w).
    // The file holds the count of the distinct `initial_unit_id`s of the
    // collected tracks (tracks in first-firing order, firings in time order)
    // and the trail records of those ids. It appears under its name only
    // when complete: when it cannot be written, an error naming it goes to
    // the standard error stream, the analysis still runs and the result is
    // false. A record that cannot be encoded (EmptyIntervalEx,
    // LengthMismatchEx, OutOfRangeEx) leaves no file and stops the step.
    bool write_trail(const std::string& name, int w);

    // The recording at 50 kHz, as the run context holds it (not a copy: the
    // surface analysis only reads it). NullPointerEx without a recording.
    const MultiChannelSignal& get_surface_signal() const;

    // Keeps the templates that pass the trail check, cuts each around its
    // peak (semi-width w), correlates every pair of them and replaces the
    // run context's `template_lags_` with a copy of `lags_`. NotFoundEx when
    // a kept id has no template.
    void analyse_templates(int w);

    // The kept template ids of every candidate unit (ascending unit id),
    // unit after unit; an id kept by two units is listed twice.
    std::vector<std::int32_t> collect_passing_units();

    // The template ids updated by the track's firings (class code 0), taken
    // by their update count (most first, ascending id among equals), that
    // have at least min_trail_updates() versions in the template trail. Each
    // id checked prints its three lines; a passing id is appended to
    // `surface_records_` as a set of its own.
    std::vector<std::int32_t> check_trail_occurrences(const Track& track);

    // Versions a template needs for the recording's length d in seconds
    // (from the first active segment's start to the last one's, plus 0.5):
    // 2 below 40 s, 4 below 50 s, 6 from 50 s on (and for a negative d).
    // Prints "contraction is approximately <d> s". InvalidStateEx without an
    // active segment.
    int min_trail_updates();

    // The template's `waveform_` from p - w to p + w (clamped to 0 at the
    // start), p being its sample of largest |x|. When p + w reaches past the
    // last sample the window ends at the waveform's length, one past the
    // last sample, which reads as 0.0. LengthMismatchEx for a ragged
    // waveform.
    static MultiChannelSignal extract_template(const MotorUnitTemplate& t, int w);

    // best_similarity for every extracted template, in ascending id.
    void correlate_all();

    // The similarity and lag of every extracted template o (ascending id)
    // against u, stored under [o][u] when o is not u; the pair of u with
    // itself is computed all the same, for its cross-probability table.
    void best_similarity(std::int32_t u, const MultiChannelSignal& t_u);

    // How well t_u, laid over t_o at the best shift, matches it: the
    // correlation maximum, banded by the amplitude ratio of t_o shifted
    // onto t_u (in float, widened to double). Stores the pair's
    // cross-probability table under [o][u] and sets lag to the shift that
    // brings the two peaks together. An empty correlation gives 0, lag 0
    // and an empty table; a ratio that is not a number gives 0.
    double template_similarity(const MultiChannelSignal& t_o, const MultiChannelSignal& t_u, std::int32_t u,
                               std::int32_t o, std::int32_t& lag);

    KnowledgeBase* knowledge_base_;  // borrowed
    std::multimap<double, Track*> tracks_by_first_firing_;
    std::map<std::int32_t, std::map<std::int32_t, std::int32_t>> lags_;
    std::map<std::int32_t, MultiChannelSignal> extracted_templates_;
    std::int32_t run_tag_;
};
