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
#include <vector>

#include "app/argument_check.h"
#include "model/console.h"
#include "model/process_values.h"
#include "app/run_file_kinds.h"
#include "app/run_index_writer.h"
#include "app/run_naming.h"
#include "app/run_pipeline.h"
#include "app/updated_parameters.h"
#include "app/validation_run.h"
#include "model/exceptions.h"
#include "platform/file_reservation.h"
#include "platform/files.h"
#include "platform/output_commit.h"
#include "platform/process.h"
#include "platform/signals.h"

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
// Steps 1 to 8 and 31 to 33, the catch around steps 5 to 31.

class RunDriver {
public:
    RunDriver(int argc, char* argv[], const RunHooks& hooks) : argc_(argc), argv_(argv), hooks_(hooks) {}

    int run() {
        // From here on a signal that ends the process takes the claimed
        // index name and the temporary outputs with it, and every output
        // waits for the commit at the end of the run. A reader of the
        // standard output that goes away ends nothing: the console is a
        // report, the run's result is its files.
        platform::remove_listed_files_on_signals();
        platform::ignore_broken_pipe();
        platform::hold_outputs();
        // Without a data path there is no run to name; the argument check
        // rejects such a command line.
        if (argc_ >= 3) name_the_run();                                 // 1
        if (!start_application_framework()) {                           // 2
            platform::discard_outputs();
            return 1;
        }
        if (argc_ == 7) print_extra_values();                           // 3
        print_mode();                                                   // 4
        int status = run_steps_5_to_31();                               // 5 to 31
        // A run that has not committed leaves the folder as it found it,
        // before the validation run, which then finds no index.
        if (status != 0) platform::discard_outputs();
        if (status == -1) return -1;
        hook(32);
        // An exception before the argument check can leave no data path.
        run_validation(platform::program_folder(argc_ > 0 ? argv_[0] : nullptr), argc_ >= 3 ? argv_[2] : "",
                       run_.index_name);                                // 32
        return status;                                                  // 33
    }

    // Whether the run's files have their names: from then on the run is
    // complete, whatever happens before the process ends.
    bool committed() const { return committed_; }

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
            refuse_inputs_that_are_outputs();
            refuse_run_files_of_other_kinds(run_);
            step(7, &RunDriver::store_paths);
            step(8, &RunDriver::store_trail_name);
            bool outputs_complete = true;
            {
                hook(9);
                RunPipeline pipeline(run_, hooks_);  // 9: the driver's timer starts
                pipeline.run();                      // 10 to 29
                outputs_complete = pipeline.outputs_complete();
                index_contents_ = pipeline.index_contents();
                hook(30);
            }                                        // 30: step objects released, timer prints
            step(31, &RunDriver::stop_xml_library);
            // Outputs that could not all be written fail the run, after the
            // validation, as a caught exception would.
            if (!outputs_complete) return 1;
            return commit_outputs() ? 0 : 1;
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
    // folder from the parameter file and then removes the parameter file:
    // were they the same file, the input would be overwritten by its own
    // copy and then carried off. Stopped before anything is written.
    void refuse_updated_parameters_as_input() {
        if (!is_updated_parameters_file(argv_[1])) return;
        print_error_line(std::string("The parameter file ") + argv_[1] + " is " + UPDATED_PARAMETERS_FILE_NAME +
                         " in the working folder, which the run overwrites; rename it and run again");
        platform::exit_process(1);
    }

    // End of step 6, after the guard above. An input that is one of the
    // files this run writes (by name, link or folder route) would be
    // truncated or replaced by it, and the run would still report success.
    // The parameter file may be "<base>.<N>.xml" itself, as when run N is
    // rerun with its parameter record: the record, made from the bytes the
    // run read, replaces it.
    void refuse_inputs_that_are_outputs() {
        refuse_updated_parameters_as_input();
        const std::vector<std::string> run_files = {run_.with_extension(".atim"), run_.index_name,
                                                    run_.with_extension(".trail")};
        for (const std::string& output : run_files) refuse_if_same("parameter", argv_[1], output);
        std::vector<std::string> outputs = run_files;
        outputs.push_back(UPDATED_PARAMETERS_FILE_NAME);
        outputs.push_back(run_.with_extension(".xml"));
        for (const std::string& output : outputs) refuse_if_same("data", argv_[2], output);
    }

    void refuse_if_same(const char* kind, const std::string& input, const std::string& output) {
        if (!platform::same_file(input, output)) return;
        print_error_line(std::string("The ") + kind + " file " + input + " is " + output +
                         " in the working folder, which the run writes; rename it and run again");
        platform::exit_process(1);
    }

    // Step 7.
    void store_paths() {
        PARAM_FILE_PATH = argv_[1];
        DATA_FILE_PATH = argv_[2];
    }

    // Step 8.
    void store_trail_name() { TRAIL_FILE_NAME = run_.with_extension(".trail"); }

    // After step 31, when nothing is left that could fail the run: every
    // output takes its final name, all or none, and only then is the run a
    // success (step 26's announcement). The commit says its lines as they
    // come; what it could not do once the names are taken (the parameter
    // file left in place) changes nothing.
    bool commit_outputs() {
        platform::CommitSeams seams;
        seams.claim_lost = [this](platform::ClaimState state, const platform::LineSink& say) {
            take_another_number(state, say);
        };
        seams.after_each_change = hooks_.after_each_commit_change;
        seams.rename_error = hooks_.commit_rename_error;
        committed_ = platform::commit_outputs([](const std::string& line) { print_error_line(line); }, seams);
        if (!committed_) return false;
        std::cout << "Success!\n";
        return true;
    }

    // In the commit, under the folder lock: the claimed index is no longer
    // this run's. Another run given N explicitly has put its own set there
    // (or someone has removed the claim and the name has other files): an
    // automatic number promises never to replace files, so the run takes
    // the first free number instead, and its files and index are made for
    // it. A claim that someone removed while N is otherwise free is simply
    // claimed again. The console lines printed so far stay as they were.
    void take_another_number(platform::ClaimState state, const platform::LineSink& say) {
        if (state == platform::ClaimState::vanished && !other_run_files_exist(run_)) {
            int error_number = 0;
            if (platform::reserve_file(run_.index_name, error_number)) return;
        }
        const RunName next = claim_free_run_number(run_.base);
        say("Run " + std::to_string(run_.number) + " was replaced by another run; this run's files are run " +
            std::to_string(next.number));
        for (const char* extension : {".trail", ".atim", ".xml"})
            platform::restage_output(run_.with_extension(extension), next.with_extension(extension));
        platform::drop_staged_output(run_.index_name);
        RunIndexContents contents = index_contents_;
        contents.index_name = next.index_name;
        contents.atim_file_name = next.with_extension(".atim");
        contents.trail_file_name = next.with_extension(".trail");
        contents.moved_parameter_name = next.with_extension(".xml");
        RunIndexWriter(contents).rewrite();
        run_ = next;
        TRAIL_FILE_NAME = run_.with_extension(".trail");
    }

    // Step 31 (and the end of step 6 after a wrong argument count).
    void stop_xml_library() { xercesc::XMLPlatformUtils::Terminate(); }

    int argc_;
    char** argv_;
    const RunHooks& hooks_;
    RunName run_;
    RunIndexContents index_contents_;  // as step 29 wrote them
    bool committed_ = false;
};

}  // namespace

int run_ombrel(int argc, char* argv[], const RunHooks& hooks) {
    RunDriver driver(argc, argv, hooks);
    try {
        return driver.run();
    } catch (...) {
        // Outside the pipeline's catch (run naming, the validation run): the
        // last resort, without a second validation run. Once the files have
        // their names the run is complete: the error is only said.
        if (driver.committed()) {
            print_error_line("Exception: " + message_of_current_exception());
            return 0;
        }
        platform::discard_outputs();
        report_exception(message_of_current_exception());
        return 1;
    }
}
