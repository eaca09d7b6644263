// Helpers shared by the tests: temporary folders, the working-folder switch,
// whole-file reads and writes, running a program with its output captured,
// and its lines; the standard output of code run in-process.
#pragma once

#include "support/working_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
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
// The names in a folder, sorted.
std::vector<std::string> folder_listing(const std::filesystem::path& folder);

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
    bool timed_out = false;  // killed by wait_program after its time limit
};

// A program started by start_argv and not yet waited for.
struct StartedProgram {
    int pid = -1;
    std::unique_ptr<TempFolder> capture;  // holds "out" and "err"
    bool combined = false;
};

// Starts `program` as run_argv does, without waiting for it. The standard
// descriptors listed in `closed` (0, 1, 2) start closed in the program, as a
// shell's `<&-`, `>&-` and `2>&-` leave them; what it writes there is lost.
StartedProgram start_argv(const std::string& program, const std::vector<std::string>& argv,
                          const std::string& working_folder, bool combined = false,
                          const std::vector<int>& closed = {});

// Waits for a started program and collects its outputs. With a positive
// `timeout_seconds`, a program still running after that long is killed and
// the result says so (status 128 + SIGKILL).
RunResult wait_program(StartedProgram& started, int timeout_seconds = 0);

// Runs `program` with `args` in `working_folder`, standard output and error
// captured separately (no shell).
RunResult run_captured(const std::string& program, const std::vector<std::string>& args,
                       const std::string& working_folder);

// Runs `program` with the full argument vector `argv` (argv[0] included) in
// `working_folder`. With `combined`, standard error goes into the same file
// as standard output (result.out), so the order across the streams shows.
RunResult run_argv(const std::string& program, const std::vector<std::string>& argv,
                   const std::string& working_folder, bool combined = false);

// Runs as run_argv does, with every file the program writes limited to
// `max_file_bytes` and SIGXFSZ ignored, so that a write past the limit fails
// (EFBIG) as a write to a full disk does.
RunResult run_argv_with_file_size_limit(const std::string& program, const std::vector<std::string>& argv,
                                        const std::string& working_folder, long max_file_bytes);

// Runs as run_argv does, with the program's address space limited to
// `max_memory_bytes` (no limit when 0), and killed after `timeout_seconds`
// (result.timed_out), so that a program that would grow or wait without end
// fails the test instead of holding it.
RunResult run_argv_limited(const std::string& program, const std::vector<std::string>& argv,
                           const std::string& working_folder, long max_memory_bytes, int timeout_seconds);

// Limits this process's address space to what it has mapped now and `more`
// bytes; false when that cannot be done. For a death test's child, outside
// the sanitizer build (whose runtime reserves address space of its own).
bool limit_address_space(long more);

// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// A death test's pattern for a standard error stream that holds exactly
// `text` (its regular-expression characters taken as they are).
std::string exactly(const std::string& text);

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
