#include "app/argument_check.h"

#include <iostream>
#include <string>

#include "model/console.h"
#include "model/error_file.h"
#include "model/process_values.h"
#include "app/run_naming.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

// An input that is there but is no regular file (a folder, a FIFO, a
// socket, a device) cannot be a parameter file or a recording: reading a
// FIFO would wait for a writer, a device has no end. Stopped before anything
// is written; the claimed index name goes with the exit.
[[noreturn]] void refuse_input_kind(const char* what, const char* path, platform::FileKind kind) {
    print_error_line(platform::not_a_regular_file_message(what, path, kind));
    platform::exit_process(1);
}

// Writes the error file, prints the console text and ends the run: a run
// without its inputs has failed, so the status is 1.
[[noreturn]] void stop_on_missing_file(const char* data_path, const std::string& file_text,
                                       const std::string& console_text) {
    write_error_file(file_not_found_name(data_path), file_text);
    std::cout << console_text;
    platform::exit_process(1);
}

}  // namespace

bool check_arguments(int argc, char* argv[]) {
    std::cout << "argument count " << argc << std::endl;
    for (int i = 0; i < argc; ++i) std::cout << "argument " << i << " is " << (argv[i] ? argv[i] : "") << std::endl;

    int count = argc - 1;
    if (count != 2 && count != 3 && count != 4 && count != 6) {
        std::cout << "Ombrel.exe (build date:" << __DATE__ << ")" << std::endl;
        std::cout << "Usage: Ombrel params.xml file.omr" << std::endl;
        return false;
    }

    const char* parameter_path = argv[1];
    const char* data_path = argv[2];
    RUN_FILE_NAMES.data_path = data_path;
    RUN_FILE_NAMES.parameter_path = parameter_path;

    // The error file and the console spell the parameter-file text
    // differently; both are kept as users and their scripts know them.
    // What a reader finds: a regular file that opens, nothing (or nothing
    // that opens), or something a reader refuses. A FIFO is found, not
    // opened.
    platform::FileKind kind = platform::input_kind(parameter_path);
    if (kind != platform::FileKind::regular) {
        if (kind != platform::FileKind::none) refuse_input_kind("parameter file", parameter_path, kind);
        std::string p = parameter_path;
        stop_on_missing_file(data_path,
                             " Parameter File \" " + p + " \"does not exist.\n Exiting the Ombrel Program\n",
                             " Parameter file \" " + p + " \" does not exist.\n Exiting the Ombrel Program\n");
    }
    kind = platform::input_kind(data_path);
    if (kind != platform::FileKind::regular) {
        if (kind != platform::FileKind::none) refuse_input_kind("data file", data_path, kind);
        std::string text =
            " Raw Data File \" " + std::string(data_path) + " \" does not exist.\n Exiting the Ombrel Program\n";
        stop_on_missing_file(data_path, text, text);
    }
    return true;
}
