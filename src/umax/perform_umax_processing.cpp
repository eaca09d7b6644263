#include "umax/perform_umax_processing.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "app/knowledge_base.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "model/motor_unit_train.h"
#include "model/process_values.h"
#include "model/track.h"
#include "params/parameter_set.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/multichannel_routines.h"
#include "umax/analysis_by_synthesis.h"
#include "umax/close_firings.h"
#include "umax/cross_iteration_clump_filter.h"
#include "umax/fake_motor_unit_detector.h"
#include "umax/firing_maps.h"
#include "umax/firing_redistribution.h"
#include "umax/ghost_hunter.h"
#include "umax/lds_decision_rule.h"
#include "umax/presentation_ranker.h"
#include "umax/run_loader.h"
#include "umax/template_lookup.h"
#include "umax/train_seeding.h"
#include "umax/um_processor.h"
#include "umax/unit_removal.h"

namespace {

KnowledgeBase& run_context() {
    if (RUN_CONTEXT == nullptr) throw NullPointerEx();
    return *RUN_CONTEXT;
}

const ParameterSet& run_parameters() {
    const KnowledgeBase& context = run_context();
    if (context.parameters_ == nullptr) throw NullPointerEx();
    return *context.parameters_;
}

// The unit a train stands for: the unit its first firing was loaded for.
// Trains without firings are erased before anything reads this; meeting one
// here means a step broke that rule.
std::int32_t first_firing_unit(const MotorUnitTrain& train) {
    if (train.track_.detections_.empty()) throw InvalidStateEx();
    return train.track_.detections_.front()->initial_unit_id;
}

// The train's mean interval as later steps read it: truncated to samples,
// 0 for fewer than two firings (whose mean is not a number). A mean beyond
// the int32 range, possible only for firings at the two ends of the sample
// range, is held at its largest value.
std::int32_t recorded_mean_ipi(const Track& track) {
    if (track.detections_.size() < 2) return 0;
    const double mean = track.mean_ipi();
    if (mean >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(mean);
}

}  // namespace

PerformUMaxProcessing::PerformUMaxProcessing() = default;

PerformUMaxProcessing::~PerformUMaxProcessing() = default;

void PerformUMaxProcessing::action() {
    take_min_prob();                 // 1
    load_thresholds();               // 2
    load_candidates();               // 3
    hunt_ghosts();                   // 4
    filter_clumps();                 // 5
    seed_trains();                   // 6
    compute_analysis_window();       // 7
    compute_ipi_curve();             // 8
    rank_weights();                  // 9
    process_trains();                // 10
    remove_close_firings();          // 11
    trim_and_order_trains();         // 12
    apply_lds_decision_rule();       // 13
    renumber_units();                // 14
    redistribute_firings_first();    // 15
    analyse_by_synthesis();          // 16
    detect_fake_units();             // 17
    redistribute_firings_again();    // 18
    remove_slow_and_fake_units();    // 19
    close_trains();                  // 20

    // The stage's own objects end with the stage; the trains stay in the run
    // context.
    run_loader_.reset();
    ranker_.reset();
    ipi_curve_.clear();
    weights_.clear();
    peak_amplitudes_.clear();
    fakes_.clear();
}

double PerformUMaxProcessing::hi(double level) {
    if (level < 250.0) return 1.3;
    if (level <= 500.0) return 1.3 + (level - 250.0) * 1.7 * 0.004;
    return 3.0;
}

std::map<std::int32_t, double> PerformUMaxProcessing::rank_by_template_amplitude(double lo, double hi) {
    KnowledgeBase& context = run_context();
    // Keyed by amplitude: of two equal amplitudes the later train's unit
    // replaces the earlier one's, which then gets no weight at all.
    std::map<double, std::int32_t> by_amplitude;
    for (const auto& [key, train] : context.unit_trains_) {
        const std::int32_t unit = first_firing_unit(*train);
        by_amplitude.insert_or_assign(max_abs(template_inserting_default(context, unit).shape_), unit);
    }
    std::map<std::int32_t, double> weights;
    const double n = static_cast<double>(by_amplitude.size());
    double k = 0.0;
    for (const auto& [amplitude, unit] : by_amplitude) {
        weights[unit] = lo + k * (hi - lo) / n;
        k += 1.0;
    }
    return weights;
}

void PerformUMaxProcessing::replace_trains(const std::map<std::int32_t, double>& weights,
                                           const TrainProcessor& process) {
    for (auto& entry : run_context().unit_trains_) {
        MotorUnitTrain* train = entry.second;
        const auto w = weights.find(first_firing_unit(*train));
        const double weight = w == weights.end() ? 0.0 : w->second;
        MotorUnitTrain* replacement = process(train, weight);
        if (replacement == nullptr) throw NullPointerEx();
        if (replacement != train) {
            entry.second = replacement;
            delete train;
        }
        replacement->track_.mean_ipi_samples_ = recorded_mean_ipi(replacement->track_);
        replacement->saved_track_ = replacement->track_;
    }
}

void PerformUMaxProcessing::erase_empty_trains() {
    auto& trains = run_context().unit_trains_;
    for (auto it = trains.begin(); it != trains.end();) {
        if (it->second->track_.detections_.empty()) {
            delete it->second;
            it = trains.erase(it);
        } else {
            ++it;
        }
    }
}

void PerformUMaxProcessing::check_live_train_numbers() const {
    std::vector<std::int32_t> numbers;
    for (const auto& [key, train] : run_context().unit_trains_) {
        if (train->track_.detections_.empty()) throw InvalidStateEx();
        numbers.push_back(train->number_);
    }
    std::sort(numbers.begin(), numbers.end());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (numbers[i] != static_cast<std::int32_t>(i) + 1) throw InvalidStateEx();
    }
}

// Step 1.
void PerformUMaxProcessing::take_min_prob() { min_prob_ = run_parameters().umax_min_prob; }

// Step 3: the loader of the active segments lives to the end of the stage.
void PerformUMaxProcessing::load_candidates() {
    run_loader_ = std::make_unique<RunLoader>();
    load_ids(min_prob_, *run_loader_);
}

// Step 4: GhostHunter::hunt_ghosts lowers the certainties of ghost candidates.
void PerformUMaxProcessing::hunt_ghosts() { GhostHunter(RUN_CONTEXT).hunt_ghosts(); }

// Step 5: CrossIterationClumpFilter::process on every unit of best_detections_.
void PerformUMaxProcessing::filter_clumps() {
    CrossIterationClumpFilter filter(RUN_CONTEXT);
    for (auto& [unit, detections] : RUN_CONTEXT->best_detections_) filter.process(detections);
}

// Step 6: one single-firing train per unit, or the process ends.
void PerformUMaxProcessing::seed_trains() { ::seed_trains(*RUN_CONTEXT); }

// Step 7: build the PresentationRanker (kept to the end of the stage) and run
// its compute_analysis_window.
void PerformUMaxProcessing::compute_analysis_window() {
    ranker_ = std::make_unique<PresentationRanker>(RUN_CONTEXT);
    ranker_->compute_analysis_window();
}

// Step 8: the expected-interval curve; also sets ipi_limit_ and pulls the
// analysis window's end in.
void PerformUMaxProcessing::compute_ipi_curve() {
    ipi_curve_ = compute_median_ipi_curve(*RUN_CONTEXT, weak_ipis_, strong_ipis_, ipi_limit_);
}

// Step 9.
void PerformUMaxProcessing::rank_weights() {
    weights_ = rank_by_template_amplitude(1.0, hi(run_parameters().effective_scan_threshold));
}

// Step 10: every train through the UM processor, then trains left without a
// firing go.
void PerformUMaxProcessing::process_trains() {
    UMProcessor processor;
    processor.keep_setup_for_pass();
    replace_trains(weights_, [this, &processor](MotorUnitTrain* train, double weight) {
        return processor.process(train, weight, ipi_curve_);
    });
    erase_empty_trains();
}

// Steps 11 and 20: close firings of each train thinned out, the closeness
// limit weighted by the rank of the unit's template amplitude.
void PerformUMaxProcessing::remove_close_firings() {
    ::remove_close_firings(RUN_CONTEXT->unit_trains_, rank_by_template_amplitude(0.8, 1.5));
}

// Step 12. enforce_derecruitment_order keeps the trains it empties; they go
// here.
void PerformUMaxProcessing::trim_and_order_trains() {
    trim_trains();
    renumber_units();
    enforce_derecruitment_order();
    erase_empty_trains();
}

// Step 12: each train trimmed to its active window.
void PerformUMaxProcessing::trim_trains() { ranker().trim_trains(); }

// Steps 12, 14 and 20: trains numbered by their first firing.
void PerformUMaxProcessing::renumber_units() { ranker().renumber_units(); }

// Steps 12 and 20: later-recruited units end no later than earlier ones.
void PerformUMaxProcessing::enforce_derecruitment_order() { ranker().enforce_derecruitment_order(); }

// Step 20: a first firing far ahead of the rest goes, on low-level recordings.
void PerformUMaxProcessing::drop_isolated_first_firing() { ranker().drop_isolated_first_firing(); }

// The ranker of step 7; the steps after it share its state (the rate order
// that trimming leaves is read by drop_isolated_first_firing).
PresentationRanker& PerformUMaxProcessing::ranker() {
    if (!ranker_) throw NullPointerEx();
    return *ranker_;
}

// Step 13: LDS_DecisionRule's trim_train_ends, extend_from_first and
// extend_from_last.
void PerformUMaxProcessing::apply_lds_decision_rule() {
    LDS_DecisionRule rule(RUN_CONTEXT);
    rule.trim_train_ends();
    rule.extend_from_first();
    rule.extend_from_last();
}

// Step 15: the redistribution keys the trains by number.
void PerformUMaxProcessing::redistribute_firings_first() {
    check_live_train_numbers();
    take_peak_amplitudes();
    redistribute_firings();
}

// Step 15: the template amplitudes, kept for step 18.
void PerformUMaxProcessing::take_peak_amplitudes() { peak_amplitudes_ = template_peak_amplitudes(); }

// Steps 15 and 18: the firings of the numbered trains redistributed between
// synchronised pairs and written back into the trains (before `reset`, which
// empties the object's firing map).
void PerformUMaxProcessing::redistribute_firings() {
    FiringRedistribution redistribution(get_firing_time(), peak_amplitudes_);
    redistribution.process();
    apply_firing_times(redistribution.firings_);
    redistribution.reset();
}

// Step 16: the resynthesis of every segment from the numbered trains. Its
// residuals and report are dropped; it changes nothing that a later step
// reads.
void PerformUMaxProcessing::analyse_by_synthesis() {
    if (!analysis_by_synthesis_) return;
    AnalysisBySynthesis synthesis(&run_context());
    synthesis.collect_segment_detections();
    synthesis.collect_gap_detections();
    synthesis.run();
    synthesis.report();
}

// Step 17: the presentation numbers of the trains that double another unit.
void PerformUMaxProcessing::detect_fake_units() {
    check_live_train_numbers();
    FakeMotorUnitDetector detector(get_firing_time(), run_context().pair_similarity_);
    detector.find_candidate_pairs();
    detector.detect_fakes();
    fakes_ = detector.fakes_;
}

// Step 18: as step 15, with step 15's amplitudes.
void PerformUMaxProcessing::redistribute_firings_again() {
    check_live_train_numbers();
    redistribute_firings();
}

// Step 19: the removal loop (slow units, then fakes_), one line per removal.
void PerformUMaxProcessing::remove_slow_and_fake_units() {
    check_live_train_numbers();
    mark_slow_and_fake_units(run_context().unit_trains_, fakes_);
}

// Step 20. Like step 12, it erases the trains enforce_derecruitment_order
// empties.
void PerformUMaxProcessing::close_trains() {
    remove_close_firings();
    renumber_units();
    drop_isolated_first_firing();
    renumber_units();
    enforce_derecruitment_order();
    erase_empty_trains();
}
