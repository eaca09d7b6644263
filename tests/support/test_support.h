// Helpers shared by the tests: temporary folders, whole-file reads and
// writes, and running a program with its output captured.
#pragma once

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

// The built program and tools.
std::string ombrel_exe();
std::string tool_exe(const std::string& name);
std::string source_path(const std::string& relative);
