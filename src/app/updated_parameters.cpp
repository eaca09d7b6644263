#include "app/updated_parameters.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

#include "model/console.h"
#include "model/process_values.h"

namespace fs = std::filesystem;

namespace {

const std::string kMarker = "<scan_threshold>-1</scan_threshold>";

// As a default-formatted stream writes it, whatever the global locale.
std::string threshold_text(double threshold) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << threshold;
    return text.str();
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string reason_of(int error_number) { return error_number != 0 ? std::strerror(error_number) : "I/O error"; }

// A new file beside `output_path` that no one else has: exclusive creation
// with the first free numbered suffix.
File create_temporary(const std::string& output_path, std::string& temporary_path, int& error_number) {
    for (int i = 1; i <= 1000; ++i) {
        temporary_path = output_path + ".tmp" + std::to_string(i);
        errno = 0;
        File file(std::fopen(temporary_path.c_str(), "wx"));
        if (file) return file;
        if (errno != EEXIST) break;
    }
    error_number = errno;
    return nullptr;
}

void report(const std::string& parameter_path, const std::string& output_path, const std::string& reason) {
    print_error_line("Cannot write " + output_path + " from the parameter file " + parameter_path + ": " + reason);
}

}  // namespace

UpdatedParametersResult write_updated_parameters(const std::string& parameter_path, double threshold,
                                                 const std::string& output_path) {
    UpdatedParametersResult result;
    const std::string replacement = "<scan_threshold>" + threshold_text(threshold) + "</scan_threshold>";

    errno = 0;
    std::ifstream in(parameter_path);
    if (!in) {
        report(parameter_path, output_path, "cannot open the parameter file: " + reason_of(errno));
        return result;
    }

    std::string temporary_path;
    int error_number = 0;
    File out = create_temporary(output_path, temporary_path, error_number);
    if (!out) {
        report(parameter_path, output_path, "cannot create a temporary file: " + reason_of(error_number));
        return result;
    }

    bool write_failed = false;
    errno = 0;
    for (std::string line; std::getline(in, line);) {
        std::size_t at = line.find(kMarker);
        if (at != std::string::npos) {
            line.replace(at, kMarker.size(), replacement);
            result.changed = true;
        }
        line.push_back('\n');
        if (std::fwrite(line.data(), 1, line.size(), out.get()) != line.size()) {
            write_failed = true;
            break;
        }
    }
    error_number = errno;
    const bool read_failed = !write_failed && in.bad();
    if (std::fclose(out.release()) != 0 && !write_failed && !read_failed) {
        write_failed = true;
        error_number = errno;
    }

    std::error_code ec;
    if (read_failed || write_failed) {
        fs::remove(temporary_path, ec);
        report(parameter_path, output_path,
               (read_failed ? "cannot read the parameter file: " : "cannot write the copy: ") + reason_of(error_number));
        result.changed = false;
        return result;
    }
    fs::rename(temporary_path, output_path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary_path, ignored);
        report(parameter_path, output_path, "cannot rename " + temporary_path + " into place: " + ec.message());
        result.changed = false;
        return result;
    }
    result.written = true;
    return result;
}

UpdatedParametersResult write_updated_parameters(double threshold) {
    return write_updated_parameters(PARAM_FILE_PATH ? PARAM_FILE_PATH : "", threshold);
}

bool is_updated_parameters_file(const std::string& parameter_path) {
    std::error_code ec;
    // An absent "UpdatedParameters.xml" cannot be the parameter file.
    return fs::equivalent(parameter_path, UPDATED_PARAMETERS_FILE_NAME, ec) && !ec;
}
