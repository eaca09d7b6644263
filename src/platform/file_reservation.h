// The one file name a run has claimed for itself before it writes it: the
// run index "<base>.<N>.obr" chosen by the first free number. Creating the
// file exclusively when the number is chosen keeps two runs started together
// in one folder from both taking N.
//
// A run that ends before its outputs are committed removes its claim, so
// that a failed run leaves no empty index behind: exit_process does so for
// every direct end, the run driver for the others, and the signal handler of
// removal_list.h for SIGINT, SIGTERM, SIGHUP and SIGXFSZ. Once the run's index
// has taken the name at the commit, the claim is dropped without removing it.
//
// One claim per process: a second claim replaces the first without removing
// its file.
#pragma once

#include <string>

namespace platform {

// Creates `path` exclusively (it must not exist, links included) and holds it
// as the claim. Returns false with `error_number` set (EEXIST when the name
// is taken) when it cannot be created; nothing is held then.
bool reserve_file(const std::string& path, int& error_number);

// The held name; empty when nothing is held.
const std::string& reserved_file();

// Removes the held file, if any, and forgets it; a file that cannot be
// removed is named on the standard error stream.
void release_reserved_file();

// Forgets the held name and leaves its file in place.
void keep_reserved_file();

}  // namespace platform
