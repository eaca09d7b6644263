#include "app/run_driver.h"

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "app/argument_check.h"
#include "app/console.h"
#include "app/knowledge_base.h"
#include "app/process_values.h"
#include "app/run_index_writer.h"
#include "app/run_naming.h"
#include "app/side_file_names.h"
#include "app/time_file_writer.h"
#include "app/updated_parameters.h"
#include "app/validation_run.h"
#include "model/exceptions.h"
#include "model/timer.h"
#include "params/parameter_set.h"
#include "platform/files.h"
#include "platform/process.h"
#include "processing/acceptance_region_evaluator.h"
#include "processing/anchor_generator.h"
#include "processing/detection_promoter.h"
#include "processing/front_end.h"
#include "processing/get_tracks.h"
#include "processing/run.h"
#include "processing/subsumer.h"
#include "signal/get_segments.h"
#include "signal/load_data.h"

namespace {

// ---------------------------------------------------------------------------
// Reporting an exception that ends the pipeline.

// The XML library's messages are UTF-16; its transcoder cannot be trusted
// here (the library may have failed to start), so convert by hand.
std::string utf8_of(const XMLCh* text) {
    std::string out;
    if (text == nullptr) return out;
    for (const XMLCh* p = text; *p != 0; ++p) {
        char32_t c = *p;
        if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The message of an exception that is not one of the program's own, for the
// last-resort handler.
std::string message_of_current_exception() {
    std::string message;
    try {
        throw;
    } catch (const Exception& e) {
        message = e.what();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (const xercesc::XMLException& e) {
        message = utf8_of(e.getMessage());
    } catch (const xercesc::SAXException& e) {
        message = utf8_of(e.getMessage());
    } catch (const xercesc::DOMException& e) {
        message = utf8_of(e.getMessage());
    } catch (...) {
    }
    return message.empty() ? "unknown error" : message;
}

void report_exception(const std::string& message) {
    print_error_line("Exception: " + message);
    print_error_line("Premature termination");
}

// ---------------------------------------------------------------------------
// Steps 9 to 30: the stretch of the run that the driver's timer measures.
//
// The object lives in the driver's scope from step 9 to step 30; its end is
// step 30. Members are destroyed in reverse order, so the step objects and
// the counted parameter reference, declared below the timer, are released
// first and the timer prints its "Duration: " line last. An exception leaving
// the pipeline destroys the object the same way, before the catch prints
// "Exception: ".
class RunPipeline {
public:
    RunPipeline(const RunName& run, const RunHooks& hooks) : run_(run), hooks_(hooks), timer_(std::cout) {}

    // Steps 10 to 29, in their fixed order.
    void run() {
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
        step(26, &RunPipeline::announce_success);
        step(27, &RunPipeline::make_side_file_names);
        step(28, &RunPipeline::save_time_file);
        step(29, &RunPipeline::write_run_index);
    }

    // False when "UpdatedParameters.xml" or the move of the parameter file
    // failed: the run index is complete, but the run has not succeeded.
    bool outputs_complete() const { return outputs_complete_; }

private:
    void step(int number, void (RunPipeline::*operation)()) {
        if (hooks_.before_step) hooks_.before_step(number);
        (this->*operation)();
    }

    // Step 10. The run context lives until the process ends; RUN_CONTEXT
    // keeps it reachable and nothing ever deletes it.
    void create_run_context() { RUN_CONTEXT = new KnowledgeBase(); }

    // Step 11.
    void announce_setup() {
        std::cout << "****************************\n"
                  << "*  Starting Setup Actions  *\n"
                  << "****************************\n";
    }

    // Step 12: the run's only parameter set, read from PARAM_FILE_PATH. The
    // run context holds the creator's reference until the process ends.
    void load_parameters() {
        RUN_CONTEXT->parameters_ = new ParameterSet();
        std::cout << "Parameters Loaded" << std::endl;
    }

    // Step 13: LoadData::action, then print "HPF Data Loaded".
    void load_data() {
        LoadData().action();
        std::cout << "HPF Data Loaded" << std::endl;
    }

    // Step 14: GetSegments::action.
    void get_segments() { GetSegments().action(); }

    // Step 15.
    void announce_signal_processing() {
        std::cout << "******************************************\n"
                  << "*  Performing Initial Signal Processing  *\n"
                  << "******************************************\n";
    }

    // Step 16: the calibration pass; the evaluator is kept until step 30.
    void evaluate_acceptance_region() {
        acceptance_region_evaluator_ = std::make_unique<AcceptanceRegionEvaluator>(RUN_CONTEXT);
        acceptance_region_evaluator_->process();
    }

    // Step 17: the main pass, on the parameter set that this reference
    // keeps until step 30.
    void run_front_end() {
        parameters_ = RefPtr<ParameterSet>(RUN_CONTEXT->parameters_);
        FrontEnd(parameters_.get(), RUN_CONTEXT).process();
    }

    // Step 18: the certainty axes and acceptance values of the main pass's
    // detections; the generator is kept until step 30.
    void construct_anchor_generator() {
        anchor_generator_ = std::make_unique<AnchorGenerator>(RUN_CONTEXT->current_run_, RUN_CONTEXT);
    }

    // Step 19: one track per provisional unit from the certain detections of
    // the main pass.
    void get_tracks() { GetTracks(RUN_CONTEXT).action(); }

    // Step 20: tracks of one unit are paired, firings within 150 samples
    // (3 ms) counting as coincident. The subsumer is kept until step 30.
    void subsume_tracks() {
        subsumer_ = std::make_unique<Subsumer>(150);
        subsumer_->process();
    }

    // Step 21: the uncertain detections join the tracks of their units; the
    // promoter is kept until step 30.
    void promote_detections() {
        detection_promoter_ = std::make_unique<DetectionPromoter>(RUN_CONTEXT);
        detection_promoter_->process();
    }

    // Step 22.
    void announce_signal_interpretation() {
        std::cout << "**********************************************\n"
                  << "*  Performing Initial Signal Interpretation  *\n"
                  << "**********************************************\n";
    }

    // Steps 23 to 25 belong to the interpretation and utility-maximization
    // stages, which are not built yet: each stays an empty, silent call in
    // its place until its stage fills it in.
    //
    // Step 23, four operations: GetChains::action;
    // construct the IPIDelinker (kept until step 30); CorrelationDelinker::
    // process (kept until step 30); MergeQmus::action.
    void get_chains() {}
    void construct_ipi_delinker() {}
    void delink_by_correlation() {}
    void merge_qmus() {}

    // Step 24: print "\t Get correlations", then
    // GetCorrelations::action.
    void get_correlations() {}

    // Step 25: print "\t Utility Maximization", then construct
    // PerformUMaxProcessing and run its action.
    void maximize_utility() {}

    // Step 26.
    void announce_success() { std::cout << "Success!\n"; }

    // Step 27: the side-file names, in the order chain, seg, res, tvk. Each
    // takes the first free number beside the data file.
    void make_side_file_names() {
        chain_file_name_ = next_chain_file_name(DATA_FILE_PATH);
        seg_file_name_ = next_seg_file_name(DATA_FILE_PATH);
        res_file_name_ = next_res_file_name(DATA_FILE_PATH);
        tvk_file_name_ = next_tvk_file_name(DATA_FILE_PATH);
    }

    // Step 28: the firing-times file "<base>.<N>.atim"; collecting the trains
    // also counts the stored units for the run index.
    void save_time_file() {
        std::cout << "saving time file..." << std::endl;
        TimeFileWriter writer;
        writer.collect(*RUN_CONTEXT);
        writer.write_atim(run_.with_extension(".atim").c_str());
        std::cout << "ATIM file saved!" << std::endl;
    }

    // Step 29: the run index file "<base>.<N>.obr". While it is written,
    // "UpdatedParameters.xml" records the threshold the segmentation used
    // and the parameter file is moved to "<base>.<N>.xml". Without the
    // parameter set there is no threshold to record.
    void write_run_index() {
        if (RUN_CONTEXT->parameters_ == nullptr) throw NullPointerEx();
        RunIndexContents contents;
        contents.index_name = run_.index_name;
        contents.stored_unit_count = STORED_UNIT_COUNT;
        contents.tvk_file_name = tvk_file_name_;
        contents.atim_file_name = run_.with_extension(".atim");
        contents.trail_file_name = TRAIL_FILE_NAME;
        contents.data_path = DATA_FILE_PATH;
        contents.parameter_path = PARAM_FILE_PATH;
        contents.moved_parameter_name = run_.with_extension(".xml");
        contents.seg_file_name = seg_file_name_;
        contents.scan_file_name = RUN_CONTEXT->scan_file_name_;
        contents.chain_file_name = chain_file_name_;
        contents.res_file_name = res_file_name_;
        contents.scan_threshold = RUN_CONTEXT->parameters_->effective_scan_threshold;
        outputs_complete_ = RunIndexWriter(contents).write();
    }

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

    // Step objects kept until step 30 and the counted parameter reference go
    // here, below the timer.
    std::unique_ptr<AcceptanceRegionEvaluator> acceptance_region_evaluator_;  // step 16
    RefPtr<ParameterSet> parameters_;                                          // step 17
    std::unique_ptr<AnchorGenerator> anchor_generator_;                        // step 18
    std::unique_ptr<Subsumer> subsumer_;                                       // step 20
    std::unique_ptr<DetectionPromoter> detection_promoter_;                    // step 21
};

// ---------------------------------------------------------------------------
// Steps 1 to 8 and 31 to 33, the catch around steps 5 to 31.

class RunDriver {
public:
    RunDriver(int argc, char* argv[], const RunHooks& hooks) : argc_(argc), argv_(argv), hooks_(hooks) {}

    int run() {
        // Without a data path there is no run to name; the argument check
        // rejects such a command line.
        if (argc_ >= 3) name_the_run();                                 // 1
        if (!start_application_framework()) return 1;                   // 2
        if (argc_ == 7) print_extra_values();                           // 3
        print_mode();                                                   // 4
        int status = run_steps_5_to_31();                               // 5 to 31
        if (status == -1) return -1;
        // An exception before the argument check can leave no data path.
        run_validation(platform::program_folder(argc_ > 0 ? argv_[0] : nullptr), argc_ >= 3 ? argv_[2] : "",
                       run_.index_name);                                // 32
        return status;                                                  // 33
    }

private:
    // Step 1.
    void name_the_run() { run_ = name_run(argv_[2], argc_ >= 4 ? parse_run_number(argv_[3]) : 0); }

    // Step 2. Nothing to start on this platform; kept for its place in the
    // order.
    bool start_application_framework() {
        if (platform::start_application_framework()) return true;
        std::cout << "Fatal Error: MFC initialization failed\n";
        return false;
    }

    // Step 3: the six-argument form's values are only printed, the integer
    // read like atoi (as the run number is), the two decimals like atof.
    void print_extra_values() {
        std::cout << "TOP_CONCLUSIVE_ORDER = " << parse_run_number(argv_[4]) << std::endl;
        std::cout << "RMS_BLOCK_START: " << std::strtod(argv_[5], nullptr)
                  << "s\tRMS_BLOCK_END: " << std::strtod(argv_[6], nullptr) << "s" << std::endl;
    }

    // Step 4.
    void print_mode() { std::cout << "MODE: " << 0 << std::endl; }

    // Steps 5 to 31 and the one catch of the program's exceptions. Returns
    // 0, 1 after a caught exception, or -1 after a wrong argument count.
    int run_steps_5_to_31() {
        try {
            step(5, &RunDriver::start_xml_library);
            hook(6);
            if (!check_arguments(argc_, argv_)) {
                stop_xml_library();
                return -1;
            }
            refuse_updated_parameters_as_input();
            step(7, &RunDriver::store_paths);
            step(8, &RunDriver::store_trail_name);
            bool outputs_complete = true;
            {
                hook(9);
                RunPipeline pipeline(run_, hooks_);  // 9: the driver's timer starts
                pipeline.run();                      // 10 to 29
                outputs_complete = pipeline.outputs_complete();
                hook(30);
            }                                        // 30: step objects released, timer prints
            step(31, &RunDriver::stop_xml_library);
            // Outputs that could not all be written fail the run, after the
            // validation, as a caught exception would.
            return outputs_complete ? 0 : 1;
        } catch (const Exception& e) {
            report_exception(e.what());
        } catch (...) {
            // Not one of the program's own classes (an allocation failure, a
            // library error): reported the same way rather than left to end
            // the process.
            report_exception(message_of_current_exception());
        }
        return 1;
    }

    void hook(int number) {
        if (hooks_.before_step) hooks_.before_step(number);
    }

    void step(int number, void (RunDriver::*operation)()) {
        hook(number);
        (this->*operation)();
    }

    // Step 5.
    void start_xml_library() { xercesc::XMLPlatformUtils::Initialize(); }

    // End of step 6. The run writes "UpdatedParameters.xml" in the working
    // folder from the parameter file and then moves the parameter file away:
    // were they the same file, the input would be overwritten by its own
    // copy and then carried off. Stopped before anything is written.
    void refuse_updated_parameters_as_input() {
        if (!is_updated_parameters_file(argv_[1])) return;
        print_error_line(std::string("The parameter file ") + argv_[1] + " is " + UPDATED_PARAMETERS_FILE_NAME +
                         " in the working folder, which the run overwrites; rename it and run again");
        platform::exit_process(1);
    }

    // Step 7.
    void store_paths() {
        PARAM_FILE_PATH = argv_[1];
        DATA_FILE_PATH = argv_[2];
    }

    // Step 8.
    void store_trail_name() { TRAIL_FILE_NAME = run_.with_extension(".trail"); }

    // Step 31 (and the end of step 6 after a wrong argument count).
    void stop_xml_library() { xercesc::XMLPlatformUtils::Terminate(); }

    int argc_;
    char** argv_;
    const RunHooks& hooks_;
    RunName run_;
};

}  // namespace

int run_ombrel(int argc, char* argv[], const RunHooks& hooks) {
    try {
        RunDriver driver(argc, argv, hooks);
        return driver.run();
    } catch (...) {
        // Outside the pipeline's catch (run naming, the validation run): the
        // last resort, without a second validation run.
        report_exception(message_of_current_exception());
        return 1;
    }
}
