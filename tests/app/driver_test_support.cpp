#include "app/driver_test_support.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "support/parameter_files.h"

namespace fs = std::filesystem;

ProgramFolder::ProgramFolder(const std::string& program, int stub_status, bool with_stub) {
    program_ = folder_ / fs::path(program).filename().string();
    fs::copy_file(program, program_);
    fs::permissions(program_, fs::perms::owner_all, fs::perm_options::add);
    if (with_stub) {
        std::string stub = folder_ / "Quillcheck";
        write_file(stub,
                   "#!/bin/sh\n"
                   "out=\"$(dirname \"$0\")/stub_args\"\n"
                   "printf '%s\\n' \"$#\" > \"$out\"\n"
                   "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out\"; done\n"
                   "exit " + std::to_string(stub_status) + "\n");
        fs::permissions(stub, fs::perms::owner_all, fs::perm_options::add);
    }
}

bool ProgramFolder::stub_started() const { return fs::exists(folder_ / "stub_args"); }

std::string ProgramFolder::stub_args() const { return read_file(folder_ / "stub_args"); }

int find_line(const std::vector<std::string>& lines, const std::string& line, bool prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (prefix ? lines[i].rfind(line, 0) == 0 : lines[i] == line) return static_cast<int>(i);
    }
    return -1;
}

int count_lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

void write_run_inputs(const std::string& parameter_path, const std::string& data_path) {
    // A 3 s recording is too short for the example's padding to give a
    // conclusive match (the run would end in utility maximization); with
    // a padding of 100 it goes through every stage.
    write_file(parameter_path, example_parameters_with(ParameterValues{{"padding", "100"}}));
    // A short synthetic recording keeps every run of the whole program quick.
    RunResult r = run_captured(tool_exe("ombrel-recwriter"), {"synthetic", data_path, "--seconds", "3"},
                               fs::current_path().string());
    if (r.status != 0) throw std::runtime_error("ombrel-recwriter failed: " + r.err);
}
