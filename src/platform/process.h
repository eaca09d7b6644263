// Starting another program and ending this one.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Makes sure descriptors 0, 1 and 2 are open before the program opens
// anything: one that was closed is opened on /dev/null (inheritable, so the
// programs it starts get it too). Otherwise the first file opened would take
// it, and the lines meant for that stream would land in the file. False when
// /dev/null cannot be opened (the reason then in errno).
bool ensure_standard_descriptors();

// Starts `program` with `args` as its argument vector (argv[0] is the
// program itself), without a shell, and waits for it. Returns its exit
// status; a program that cannot be started, or that dies from a signal,
// gives a non-zero status.
int run_program(const std::string& program, const std::vector<std::string>& args);

// The one way the pipeline ends the process directly: discard the run's
// uncommitted outputs and its claimed file name (output_commit.h), flush the
// standard streams and leave through std::exit, so static objects (the
// process timer among them) still run their destructors. An exit status of
// -1 reaches the parent as 255.
[[noreturn]] void exit_process(int status);

// The application framework start of the original platform; there is none
// here, so it always succeeds.
bool start_application_framework();

}  // namespace platform
