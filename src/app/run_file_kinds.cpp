/*
 * Stops the process with status 1, after one line on the standard error stream, when an output
 * name leads to a FIFO or socket or when the optional-file check names a refusal.
 */
#include "app/run_file_kinds.h"

#include <string>
#include <vector>

#include "app/updated_parameters.h"
#include "model/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "umax/candidate_loading.h"

namespace {

[[noreturn]] void stop(const std::string& line) {
    print_error_line(line);
    platform::exit_process(1);
}

}  // namespace

void refuse_run_files_of_other_kinds(const RunName& run) {
    const std::vector<std::string> outputs = {run.with_extension(".atim"), run.index_name,
                                              run.with_extension(".trail"), run.with_extension(".xml"),
                                              UPDATED_PARAMETERS_FILE_NAME};
    for (const std::string& output : outputs) {
        const platform::FileKind kind = platform::file_kind(output);
        // Only FIFOs and sockets stop the run: regular files, devices and absent names pass,
        // because writing into a FIFO would wait for a reader.
        if (kind == platform::FileKind::fifo || kind == platform::FileKind::socket)
            stop("The output " + output + " in the working folder is " + platform::kind_name(kind) +
                 ", not a file or a device; remove it and run again");
    }
    // Checked again where they are read; this only spares the user the
    // wait for a run that would fail there.
    const std::string refused = refused_candidate_file();
    // An empty result means nothing was refused; otherwise the returned text is printed as the
    // error line.
    if (!refused.empty()) stop(refused);
}
