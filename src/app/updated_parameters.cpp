/*
 * Writes the run's copy of the parameter file with the automatic threshold marker replaced, either
 * from bytes already in hand or from a file read whole first. Both routes end in
 * write_updated_parameters_from, which copies lines into an atomic output file and commits it.
 * Every failure goes through report and returns written false. The one-argument form only supplies
 * the global parameter path.
 */
#include "app/updated_parameters.h"

#include <cerrno>
#include <cstdio>
#include <locale>
#include <sstream>
#include <string>

#include "model/console.h"
#include "model/process_values.h"
#include "platform/atomic_output_file.h"
#include "platform/files.h"

namespace {

// Only this exact text matches; spaces or another value inside the element leave the line as it
// is.
const std::string kMarker = "<scan_threshold>-1</scan_threshold>";

// As a default-formatted stream writes it, whatever the global locale.
std::string threshold_text(double threshold) {
    std::ostringstream text;
    // The classic locale keeps the decimal point a '.' and adds no digit grouping, so the value
    // reads the same under any global locale.
    text.imbue(std::locale::classic());
    text << threshold;
    return text.str();
}

void report(const std::string& parameter_path, const std::string& output_path, const std::string& reason) {
    print_error_line("Cannot write " + output_path + " from the parameter file " + parameter_path + ": " + reason);
}

}  // namespace

UpdatedParametersResult write_updated_parameters_from(const std::string& parameter_bytes,
                                                      const std::string& parameter_path, double threshold,
                                                      const std::string& output_path) {
    UpdatedParametersResult result;
    const std::string replacement = "<scan_threshold>" + threshold_text(threshold) + "</scan_threshold>";

    platform::AtomicOutputFile out(output_path);
    std::string error;
    if (!out.open(error)) {
        report(parameter_path, output_path, error);
        return result;
    }

    std::istringstream in(parameter_bytes);
    // getline drops each end of line, so every line is written back with one, and a last line
    // without one gains it.
    for (std::string line; std::getline(in, line);) {
        std::size_t at = line.find(kMarker);
        if (at != std::string::npos) {
            line.replace(at, kMarker.size(), replacement);
            result.changed = true;
        }
        line.push_back('\n');
        // A failed write stops the copy; the commit below reports it.
        if (std::fwrite(line.data(), 1, line.size(), out.file()) != line.size()) break;
    }
    if (!out.commit(error)) {
        report(parameter_path, output_path, error);
        // After a failed commit nothing is in place, so no replacement is reported either.
        result.changed = false;
        return result;
    }
    result.written = true;
    return result;
}

UpdatedParametersResult write_updated_parameters(const std::string& parameter_path, double threshold,
                                                 const std::string& output_path) {
    std::string bytes;
    platform::FileKind kind = platform::FileKind::none;
    // errno is cleared so the printed reason belongs to this read, and it is saved before report
    // can change it.
    errno = 0;
    const platform::WholeRead read = platform::read_regular_file(parameter_path, bytes, kind);
    if (read != platform::WholeRead::read) {
        const int error_number = errno;
        if (read == platform::WholeRead::too_large)
            report(parameter_path, output_path, "cannot read the parameter file: it is " + over_read_limit_text());
        else if (kind == platform::FileKind::regular)
            report(parameter_path, output_path, "cannot read the parameter file: " + platform::reason_of(error_number));
        else if (kind != platform::FileKind::none)
            report(parameter_path, output_path,
                   "cannot open the parameter file: it is " + platform::kind_name(kind) + ", not a regular file");
        else
            report(parameter_path, output_path, "cannot open the parameter file: " + platform::reason_of(error_number));
        return UpdatedParametersResult();
    }
    return write_updated_parameters_from(bytes, parameter_path, threshold, output_path);
}

UpdatedParametersResult write_updated_parameters(double threshold) {
    // A null PARAM_FILE_PATH is passed on as an empty path.
    return write_updated_parameters(PARAM_FILE_PATH ? PARAM_FILE_PATH : "", threshold);
}

bool is_updated_parameters_file(const std::string& parameter_path) {
    // An absent "UpdatedParameters.xml" cannot be the parameter file.
    return platform::same_file(parameter_path, UPDATED_PARAMETERS_FILE_NAME);
}
