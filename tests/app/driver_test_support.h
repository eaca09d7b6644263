// Helpers for the tests of the program's run: a program folder holding a
// copy of a program and a stub validation utility, line handling and the
// inputs of a complete run. Runs with a chosen argv[0] or with both output
// streams in one file are in support/test_support.h, the working-folder
// switch in support/working_folder.h.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/working_folder.h"

// A temporary program folder with a copy of `program` (ombrel or the hooked
// fixture) and, unless told otherwise, a stub Quillcheck: a shell script that
// records its arguments in "stub_args" beside itself (the count, then each
// argument in brackets on its own line) and exits with `stub_status`.
class ProgramFolder {
public:
    explicit ProgramFolder(const std::string& program, int stub_status = 0, bool with_stub = true);

    std::string folder() const { return folder_.path().string(); }
    std::string program() const { return program_; }
    bool stub_started() const;
    std::string stub_args() const;

private:
    TempFolder folder_;
    std::string program_;
};

// Index of the first line equal to `line`, or of the first one that starts
// with it when `prefix`; -1 when there is none.
int find_line(const std::vector<std::string>& lines, const std::string& line, bool prefix = false);
int count_lines_starting(const std::vector<std::string>& lines, const std::string& prefix);

// The inputs of a run that completes: a parameter file and a data file. Until
// the parameter set and the recording reader are wired into the pipeline any
// readable files do; then this is the one place to write real inputs.
void write_run_inputs(const std::string& parameter_path, const std::string& data_path);
