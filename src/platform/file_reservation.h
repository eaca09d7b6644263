// The one file name a run has claimed for itself before it writes it: the
// run index "<base>.<N>.obr" chosen by the first free number. Creating the
// file exclusively when the number is chosen keeps two runs started together
// in one folder from both taking N.
//
// The claim is the file that was created, not its name: it is held open, so
// that its inode never passes to another file, and it counts as the run's
// own only while the name still leads to that file and the file is still
// empty. Another run given N explicitly may have put its own index under the
// name meanwhile; that file is never the claim, so no cleanup of this run
// removes it.
//
// A run that ends before its outputs are committed removes its claim, under
// the working folder's lock, so that a failed run leaves no empty index
// behind: exit_process does so for every direct end, the run driver for the
// others, and the signal handler for a signal. Once the run's index has
// taken the name at the commit, the claim is dropped without removing it.
//
// One claim per process: a second claim replaces the first without removing
// its file.
#pragma once

#include <string>

namespace platform {

// Creates `path` exclusively (it must not exist, links included) and holds it
// as the claim. Returns false with `error_number` set (EEXIST when the name
// is taken) when it cannot be created; nothing is held then (an earlier
// claim stays held).
bool reserve_file(const std::string& path, int& error_number);

// What stands under the claimed name now.
enum class ClaimState {
    none,      // nothing is held
    own,       // the file the claim created, still empty
    replaced,  // another file (another run's index), or the claim written into
    vanished,  // nothing: someone removed it
};

}  // namespace platform
