// The check, right after the argument check, of what stands under the names
// of the files a run writes and of the optional files it reads.
#pragma once

#include "app/run_naming.h"

// Stops the run (a line on the standard error stream, status 1) before
// anything is written, when
// - one of its outputs ("<base>.<N>.atim", ".obr", ".trail", ".xml" and
//   "UpdatedParameters.xml") is a FIFO or a socket, links followed: writing
//   into it would wait for a reader ("The output <name> in the working folder
//   is a FIFO, not a file or a device; remove it and run again");
// - "thresholds.dat" or "IDSes__.dat" stands in the working folder but is no
//   regular file ("The threshold file thresholds.dat is a folder, not a
//   regular file"), which utility maximization would refuse only at the end
//   of the run's long work.
// Devices (such as a link to /dev/null) stay usable outputs, and absent files
// pass. Nothing is opened.
void refuse_run_files_of_other_kinds(const RunName& run);
