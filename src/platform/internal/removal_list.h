// The files a run removes when it ends before its outputs are in place: the
// claimed run index and the temporary output files. The list lives in fixed
// storage, so that the signal handler (signal_handling.h) can walk it with
// nothing but statx, flock and unlink.
//
// A file is listed with the identity taken from its open descriptor
// (file_identity.h), and a listed name is removed only while it still leads
// to that file; the claimed index only while it is still empty besides, and
// only under the working folder's lock (working_folder.h), so that no other
// run's commit can put its index under the name between the look and the
// removal. The driver's cleanup waits for that lock; the signal handler only
// tries it, and while another process holds it the claim stays, with the
// line "Cannot remove <name>: the working folder is locked by another
// process". Temporary files need no lock: no run ever renames anything onto
// a ".tmpK" name it did not make itself.
//
// A name is listed before any signal can see its file half made: callers
// block the signals (BlockedSignals) around creating a file and listing it.
// It is taken off the list only once its file is gone: a signal in between
// finds nothing left to remove.
//
// A file that cannot be removed is named on the standard error stream
// ("Cannot remove <name>: <reason>"); a name already gone needs no word.
#pragma once

#include <string>

#include "platform/internal/file_identity.h"

namespace platform {

// Lists `path` (relative names stay relative to the working folder, which the
// run never changes) as the file of `identity`. Returns its slot, or -1 when
// the list is full or the name too long for a slot; nothing is listed then.
int list_for_removal(const std::string& path, const FileIdentity& identity);

// Lists the claimed run index: removed only while it is still the file of
// `identity`, still empty, and under the working folder's lock.
int list_claim_for_removal(const std::string& path, const FileIdentity& identity);

// Forgets the name in `slot` without removing its file (a negative slot is
// ignored).
void unlist(int slot);

// Removes the file listed in `slot` when the name still leads to it, then
// takes it off the list. True when the name is gone or no longer ours (it
// stays then); otherwise "Cannot remove <name>: <reason>" is printed on the
// standard error stream. A negative slot removes the name `fallback` itself
// (a file that could not be listed). The caller holds the folder lock for a
// claim.
bool remove_listed(int slot, const std::string& fallback);

// Removes every listed file and empties the list.
void remove_listed_files();

// For the signal handler: removes every listed file that is still the run's
// (a claim only where the folder lock can be had at once), naming those that
// cannot be removed, with nothing a handler may not call.
void remove_listed_files_in_handler();

// The number of listed names (for tests).
int listed_count();

// Removes the name `path` (a link itself, not what it leads to). True when
// the name is gone, also when it was gone already; otherwise prints
// "Cannot remove <path>: <reason>" on the standard error stream.
bool remove_or_report(const std::string& path);

}  // namespace platform
