// Utility maximization, the last stage of the pipeline: from the scored
// candidate firings of every unit it builds one motor-unit train per unit,
// cleans and prunes the trains, marks the units to drop as removed and
// numbers the trains by their first firing. Twenty steps, one method each,
// in the order `action` runs them.
//
// In: the run context's parameter set (`umax_min_prob`,
// `effective_scan_threshold`), `active_segments_`, `stored_candidates_`,
// `templates_`, `template_lags_`, `pair_similarity_`, the noise maps; the
// optional files "thresholds.dat" and "IDSes__.dat" in the working folder.
// Out: `best_detections_` (the loaded candidates), `unit_trains_` (the final
// trains, numbered, some marked removed), a default template in `templates_`
// for a unit that has none; "Loading from IDSes__.dat ..." when that file is
// read, and a "LOW MFR removing MU#" or "FAKE removing MU#" line per removed
// unit. The stage prints no trace line of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <vector>

class CandidateLines;
class MotorUnitTrain;
class PresentationRanker;
class RunLoader;

class PerformUMaxProcessing {
public:
    PerformUMaxProcessing();
    virtual ~PerformUMaxProcessing();

    // The twenty steps, in order. NullPointerEx without a run context or its
    // parameter set.
    void action();

    // The upper end of the weight range for the segmentation level: 1.3 up to
    // 250, rising linearly to 3.0 at 500, 3.0 above.
    static double hi(double level);

    // Weights from lo up to (not including) hi by rank of template amplitude:
    // the k-th of N distinct amplitudes, ascending, gets lo + k * (hi - lo) / N.
    // A train's unit is the `initial_unit_id` of its first firing and its
    // amplitude the largest |x| of that unit's template shape (-1.0 for a
    // unit without a template, whose lookup inserts the default template). Of
    // two trains with exactly the same amplitude only the later in key order
    // keeps an entry: the earlier unit gets no weight. InvalidStateEx for a
    // train without firings.
    std::map<std::int32_t, double> rank_by_template_amplitude(double lo, double hi);

    // Candidate loading. "thresholds.dat": whitespace-separated pairs of a
    // unit id and its probability threshold; a later pair replaces an earlier
    // one; the reading stops at the first id or threshold that cannot be read.
    // Either file, when it is there but is no regular file, ends the run
    // (candidate_loading.h).
    void load_thresholds();
    // "IDSes__.dat" when it opens and no candidate is loaded yet, else the
    // stored candidates of the interpretation stage; fills `best_detections_`.
    void load_ids(double min_prob, const RunLoader& run_loader);

    // A train's new version, given the train and its weight. The caller owns
    // the result, which may be the train itself.
    using TrainProcessor = std::function<MotorUnitTrain*(MotorUnitTrain* train, double weight)>;

    // Step 10's bookkeeping around the train processor: for each train in key
    // order, its weight (the entry of `weights` for the `initial_unit_id` of
    // its first firing, 0.0 without one); the processor's train replaces it
    // under the same key and the old one is deleted; the new train's mean
    // interval, truncated, goes to its track's `mean_ipi_samples_` (0 for
    // fewer than two firings) and its saved track becomes a copy of its
    // track. NullPointerEx when the processor gives no train (the old one
    // stays); InvalidStateEx for a train without firings.
    void replace_trains(const std::map<std::int32_t, double>& weights, const TrainProcessor& process);

    // Deletes and erases every train of `unit_trains_` that holds no firing:
    // no later step reads a train through a missing first firing.
    void erase_empty_trains();

    // InvalidStateEx unless every train of `unit_trains_` holds a firing and
    // their numbers are exactly 1..K for K trains, as the steps that key the
    // trains by number need.
    void check_live_train_numbers() const;

    double min_prob_ = 0.0;
    std::map<std::int32_t, double> unit_prob_thresholds_;
    bool thresholds_loaded_ = false;
    std::multimap<std::int32_t, std::int32_t> strong_ipis_;
    std::multimap<std::int32_t, std::int32_t> weak_ipis_;
    std::int32_t ipi_limit_ = 0;

    // Whether step 16, the analysis by synthesis, runs. Nothing reads its
    // results, so switching it off changes no output; only tests do, to show
    // exactly that.
    bool analysis_by_synthesis_ = true;

private:
    // The steps, in order, and the named parts of the longer ones.
    void take_min_prob();                  // 1
    // load_thresholds                     // 2
    void load_candidates();                // 3
    void hunt_ghosts();                    // 4
    void filter_clumps();                  // 5
    void seed_trains();                    // 6
    void compute_analysis_window();        // 7
    void compute_ipi_curve();              // 8
    void rank_weights();                   // 9
    void process_trains();                 // 10
    void remove_close_firings();           // 11, 20
    void trim_and_order_trains();          // 12
    void trim_trains();                    //   12
    void renumber_units();                 //   12, 14, 20
    void enforce_derecruitment_order();    //   12, 20
    void apply_lds_decision_rule();        // 13
    // renumber_units                      // 14
    void redistribute_firings_first();     // 15
    void take_peak_amplitudes();           //   15
    void redistribute_firings();           //   15, 18
    void analyse_by_synthesis();           // 16
    void detect_fake_units();              // 17
    void redistribute_firings_again();     // 18
    void remove_slow_and_fake_units();     // 19
    void close_trains();                   // 20
    void drop_isolated_first_firing();     //   20

    PresentationRanker& ranker();

    void read_ids_file(CandidateLines& file, double min_prob, const RunLoader& run_loader);
    void load_stored_candidates(double min_prob);

    // The stage's objects that live from the step that makes them to the end
    // of `action`.
    std::unique_ptr<RunLoader> run_loader_;               // step 3 on
    std::unique_ptr<PresentationRanker> ranker_;          // step 7 on
    std::map<std::int32_t, std::int32_t> ipi_curve_;      // step 8 to 10
    std::map<std::int32_t, double> weights_;              // step 9 to 10
    std::map<std::int32_t, double> peak_amplitudes_;      // step 15 to 18
    std::vector<std::int32_t> fakes_;                     // step 17 to 19
};
