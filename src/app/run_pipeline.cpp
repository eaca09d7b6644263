#include "app/run_pipeline.h"

#include <iostream>
#include <memory>
#include <string>

#include "app/knowledge_base.h"
#include "app/run_index_writer.h"
#include "app/side_file_names.h"
#include "app/time_file_writer.h"
#include "interpretation/correlation_delinker.h"
#include "interpretation/get_chains.h"
#include "interpretation/get_correlations.h"
#include "interpretation/ipi_delinker.h"
#include "interpretation/merge_qmus.h"
#include "model/exceptions.h"
#include "model/process_values.h"
#include "params/parameter_set.h"
#include "processing/tracking/acceptance_region_evaluator.h"
#include "processing/tracking/anchor_generator.h"
#include "processing/tracking/detection_promoter.h"
#include "processing/tracking/front_end.h"
#include "processing/tracking/get_tracks.h"
#include "processing/tracking/run.h"
#include "processing/tracking/subsumer.h"
#include "signal/get_segments.h"
#include "signal/load_data.h"
#include "umax/perform_umax_processing.h"

RunPipeline::RunPipeline(const RunName& run, const RunHooks& hooks) : run_(run), hooks_(hooks), timer_(std::cout) {}

RunPipeline::~RunPipeline() = default;

// Steps 10 to 29, in their fixed order.
void RunPipeline::run() {
    step(10, &RunPipeline::create_run_context);
    step(11, &RunPipeline::announce_setup);
    step(12, &RunPipeline::load_parameters);
    step(13, &RunPipeline::load_data);
    step(14, &RunPipeline::get_segments);
    step(15, &RunPipeline::announce_signal_processing);
    step(16, &RunPipeline::evaluate_acceptance_region);
    step(17, &RunPipeline::run_front_end);
    step(18, &RunPipeline::construct_anchor_generator);
    step(19, &RunPipeline::get_tracks);
    step(20, &RunPipeline::subsume_tracks);
    step(21, &RunPipeline::promote_detections);
    step(22, &RunPipeline::announce_signal_interpretation);
    step(23, &RunPipeline::get_chains);
    step(23, &RunPipeline::construct_ipi_delinker);
    step(23, &RunPipeline::delink_by_correlation);
    step(23, &RunPipeline::merge_qmus);
    step(24, &RunPipeline::get_correlations);
    step(25, &RunPipeline::maximize_utility);
    // Step 26 announces the success, which only the commit of the outputs
    // at the end of the run can tell: the driver prints it then.
    if (hooks_.before_step) hooks_.before_step(26);
    step(27, &RunPipeline::make_side_file_names);
    step(28, &RunPipeline::save_time_file);
    step(29, &RunPipeline::write_run_index);
}

void RunPipeline::step(int number, void (RunPipeline::*operation)()) {
    if (hooks_.before_step) hooks_.before_step(number);
    (this->*operation)();
}

// Step 10. The run context lives until the process ends; RUN_CONTEXT
// keeps it reachable and nothing ever deletes it.
void RunPipeline::create_run_context() { RUN_CONTEXT = new KnowledgeBase(); }

// Step 11.
void RunPipeline::announce_setup() {
    std::cout << "****************************\n"
              << "*  Starting Setup Actions  *\n"
              << "****************************\n";
}

// Step 12: the run's only parameter set, read from PARAM_FILE_PATH. The
// run context holds the creator's reference until the process ends.
void RunPipeline::load_parameters() {
    RUN_CONTEXT->parameters_ = new ParameterSet();
    std::cout << "Parameters Loaded" << std::endl;
}

// Step 13: LoadData::action, then print "HPF Data Loaded".
void RunPipeline::load_data() {
    LoadData().action();
    std::cout << "HPF Data Loaded" << std::endl;
}

// Step 14: GetSegments::action. Nothing after it reads the 20 kHz
// recording or segments, so the step frees them as it goes: their memory
// goes to the 50 kHz segments instead.
void RunPipeline::get_segments() { GetSegments(true).action(); }

// Step 15.
void RunPipeline::announce_signal_processing() {
    std::cout << "******************************************\n"
              << "*  Performing Initial Signal Processing  *\n"
              << "******************************************\n";
}

// Step 16: the calibration pass; the evaluator is kept until step 30.
void RunPipeline::evaluate_acceptance_region() {
    acceptance_region_evaluator_ = std::make_unique<AcceptanceRegionEvaluator>(RUN_CONTEXT);
    acceptance_region_evaluator_->process();
}

// Step 17: the main pass, on the parameter set that this reference
// keeps until step 30.
void RunPipeline::run_front_end() {
    parameters_ = RefPtr<ParameterSet>(RUN_CONTEXT->parameters_);
    FrontEnd(parameters_.get(), RUN_CONTEXT).process();
}

// Step 18: the certainty axes and acceptance values of the main pass's
// detections; the generator is kept until step 30.
void RunPipeline::construct_anchor_generator() {
    anchor_generator_ = std::make_unique<AnchorGenerator>(RUN_CONTEXT->current_run_, RUN_CONTEXT);
}

// Step 19: one track per provisional unit from the certain detections of
// the main pass.
void RunPipeline::get_tracks() { GetTracks(RUN_CONTEXT).action(); }

// Step 20: tracks of one unit are paired, firings within 150 samples
// (3 ms) counting as coincident. The subsumer is kept until step 30.
void RunPipeline::subsume_tracks() {
    subsumer_ = std::make_unique<Subsumer>(150);
    subsumer_->process();
}

// Step 21: the uncertain detections join the tracks of their units; the
// promoter is kept until step 30.
void RunPipeline::promote_detections() {
    detection_promoter_ = std::make_unique<DetectionPromoter>(RUN_CONTEXT);
    detection_promoter_->process();
}

// Step 22.
void RunPipeline::announce_signal_interpretation() {
    std::cout << "**********************************************\n"
              << "*  Performing Initial Signal Interpretation  *\n"
              << "**********************************************\n";
}

// Steps 23 to 25 belong to the interpretation and utility-maximization
// stages.
//
// Step 23, four operations: GetChains::action;
// construct the IPIDelinker (kept until step 30); CorrelationDelinker::
// process (kept until step 30); MergeQmus::action.
void RunPipeline::get_chains() { GetChains(RUN_CONTEXT).action(); }
void RunPipeline::construct_ipi_delinker() { ipi_delinker_ = std::make_unique<IPIDelinker>(RUN_CONTEXT); }
void RunPipeline::delink_by_correlation() {
    correlation_delinker_ = std::make_unique<CorrelationDelinker>(RUN_CONTEXT);
    correlation_delinker_->process();
}
void RunPipeline::merge_qmus() { MergeQmus(RUN_CONTEXT).action(); }

// Step 24: the template trail file, the template correlations and the
// scored candidate firings. A trail file that could not be written fails
// the run at its end; the rest of the run still needs the step's analysis.
void RunPipeline::get_correlations() {
    std::cout << "\t Get correlations" << std::endl;
    GetCorrelations step(RUN_CONTEXT);
    step.action();
    if (!step.trail_written()) outputs_complete_ = false;
}

// Step 25: the final trains. The stage prints no trace line of its own;
// its object ends with the step.
void RunPipeline::maximize_utility() {
    std::cout << "\t Utility Maximization" << std::endl;
    PerformUMaxProcessing stage;
    stage.analysis_by_synthesis_ = !hooks_.skip_analysis_by_synthesis;
    stage.action();
}

// Step 27: the side-file names, in the order chain, seg, res, tvk. Each
// takes the first free number beside the data file.
void RunPipeline::make_side_file_names() {
    chain_file_name_ = next_chain_file_name(DATA_FILE_PATH);
    seg_file_name_ = next_seg_file_name(DATA_FILE_PATH);
    res_file_name_ = next_res_file_name(DATA_FILE_PATH);
    tvk_file_name_ = next_tvk_file_name(DATA_FILE_PATH);
}

// Step 28: the firing-times file "<base>.<N>.atim"; collecting the trains
// also counts the stored units for the run index.
void RunPipeline::save_time_file() {
    std::cout << "saving time file..." << std::endl;
    TimeFileWriter writer;
    writer.collect(*RUN_CONTEXT);
    writer.write_atim(run_.with_extension(".atim").c_str());
    std::cout << "ATIM file saved!" << std::endl;
}

// Step 29: the run index file "<base>.<N>.obr". While it is written,
// "UpdatedParameters.xml" records the threshold the segmentation used and
// "<base>.<N>.xml" the parameters as the run read them; the parameter file
// goes once the files have their names at the commit. Without the
// parameter set there is no threshold to record.
void RunPipeline::write_run_index() {
    if (RUN_CONTEXT->parameters_ == nullptr) throw NullPointerEx();
    RunIndexContents contents;
    contents.index_name = run_.index_name;
    contents.stored_unit_count = STORED_UNIT_COUNT;
    contents.tvk_file_name = tvk_file_name_;
    contents.atim_file_name = run_.with_extension(".atim");
    contents.trail_file_name = TRAIL_FILE_NAME;
    contents.data_path = DATA_FILE_PATH;
    contents.parameter_path = PARAM_FILE_PATH;
    contents.parameter_bytes = RUN_CONTEXT->parameters_->file_bytes();
    contents.moved_parameter_name = run_.with_extension(".xml");
    contents.seg_file_name = seg_file_name_;
    contents.scan_file_name = RUN_CONTEXT->scan_file_name_;
    contents.chain_file_name = chain_file_name_;
    contents.res_file_name = res_file_name_;
    contents.scan_threshold = RUN_CONTEXT->parameters_->effective_scan_threshold;
    index_contents_ = contents;
    // Never clears a failure recorded by an earlier output.
    if (!RunIndexWriter(contents).write()) outputs_complete_ = false;
}
