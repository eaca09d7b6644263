// The pipeline: steps 9 to 30 of the run, the stretch that the driver's
// timer measures, one method per step in the order the data flows.
//
// The object lives in the driver's scope from step 9 to step 30; its end is
// step 30. Members are destroyed in reverse order, so the step objects and
// the counted parameter reference, declared below the timer, are released
// first and the timer prints its "Duration: " line last. An exception leaving
// the pipeline destroys the object the same way, before the catch prints
// "Exception: ".
#pragma once

#include <memory>
#include <string>

#include "app/run_hooks.h"
#include "app/run_index_writer.h"
#include "app/run_naming.h"
#include "model/ref_count.h"
#include "model/timer.h"

class AcceptanceRegionEvaluator;
class AnchorGenerator;
class CorrelationDelinker;
class DetectionPromoter;
class IPIDelinker;
class ParameterSet;
class Subsumer;

class RunPipeline {
public:
    RunPipeline(const RunName& run, const RunHooks& hooks);
    ~RunPipeline();

    // Steps 10 to 29, in their fixed order.
    void run();

    // False when an output could not be written (the template trail file,
    // "UpdatedParameters.xml" or the parameter record): the run went on to
    // its end, but has not succeeded. Each output step can only clear
    // it; a later success never sets it back.
    bool outputs_complete() const { return outputs_complete_; }

    // What step 29 wrote into the run index, for a commit that has to write
    // it again under another number.
    const RunIndexContents& index_contents() const { return index_contents_; }

private:
    void step(int number, void (RunPipeline::*operation)());

    // Setup.
    void create_run_context();              // 10
    void announce_setup();                  // 11
    void load_parameters();                 // 12
    void load_data();                       // 13
    void get_segments();                    // 14

    // Initial signal processing.
    void announce_signal_processing();      // 15
    void evaluate_acceptance_region();      // 16
    void run_front_end();                   // 17
    void construct_anchor_generator();      // 18
    void get_tracks();                      // 19
    void subsume_tracks();                  // 20
    void promote_detections();              // 21

    // Initial signal interpretation.
    void announce_signal_interpretation();  // 22
    void get_chains();                      // 23
    void construct_ipi_delinker();          // 23
    void delink_by_correlation();           // 23
    void merge_qmus();                      // 23
    void get_correlations();                // 24

    // Utility maximization.
    void maximize_utility();                // 25

    // Outputs (step 26, the announcement, is the driver's, after the
    // commit).
    void make_side_file_names();            // 27
    void save_time_file();                  // 28
    void write_run_index();                 // 29

    const RunName& run_;
    const RunHooks& hooks_;

    // Step 9: the driver's timer. It must stay the first owning member.
    Timer timer_;

    // The side-file names of step 27, used by step 29.
    std::string chain_file_name_;
    std::string seg_file_name_;
    std::string res_file_name_;
    std::string tvk_file_name_;

    bool outputs_complete_ = true;
    RunIndexContents index_contents_;

    // Step objects kept until step 30 and the counted parameter reference go
    // here, below the timer.
    std::unique_ptr<AcceptanceRegionEvaluator> acceptance_region_evaluator_;  // step 16
    RefPtr<ParameterSet> parameters_;                                          // step 17
    std::unique_ptr<AnchorGenerator> anchor_generator_;                        // step 18
    std::unique_ptr<Subsumer> subsumer_;                                       // step 20
    std::unique_ptr<DetectionPromoter> detection_promoter_;                    // step 21
    std::unique_ptr<IPIDelinker> ipi_delinker_;                                // step 23
    std::unique_ptr<CorrelationDelinker> correlation_delinker_;                // step 23
};
