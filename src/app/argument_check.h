// The argument check of the run driver (step 6).
#pragma once

// Prints "argument count " and every argument. Returns false, after the build
// line and the usage text, when the number of arguments is not 2, 3, 4 or 6.
// Otherwise records the data and parameter paths in RUN_FILE_NAMES and checks
// that both input files open for reading; when one does not, writes
// "<data file base>_file_not_found.txt" into the working folder, prints the
// same text and ends the process with status 1. An input that is there but is
// no regular file, links followed (a folder, a FIFO, a socket, a device), ends
// the process with status 1 and one line on the standard error stream ("The
// parameter file <path> is a FIFO, not a regular file"), without an error
// file; a FIFO is never opened, so the check never waits on it.
bool check_arguments(int argc, char* argv[]);
