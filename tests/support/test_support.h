// Helpers shared by the tests: temporary folders, the working-folder switch,
// whole-file reads and writes, running a program with its output captured,
// and its lines; the standard output of code run in-process.
#pragma once

#include "support/working_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args` in `working_folder`, standard output and error
// captured separately (no shell).
RunResult run_captured(const std::string& program, const std::vector<std::string>& args,
                       const std::string& working_folder);

// Runs `program` with the full argument vector `argv` (argv[0] included) in
// `working_folder`. With `combined`, standard error goes into the same file
// as standard output (result.out), so the order across the streams shows.
RunResult run_argv(const std::string& program, const std::vector<std::string>& argv,
                   const std::string& working_folder, bool combined = false);

// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// Runs f with the standard output captured and returns what it printed; when
// f throws, the capture ends before the exception passes on.
template <typename F>
std::string captured_stdout(F&& f) {
    testing::internal::CaptureStdout();
    try {
        f();
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

// The built program and tools.
std::string ombrel_exe();
std::string tool_exe(const std::string& name);
std::string source_path(const std::string& relative);
