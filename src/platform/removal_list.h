// The files a run removes when it ends before its outputs are in place: the
// claimed run index and the temporary output files. The list lives in fixed
// storage, so that a signal handler can walk it with nothing but unlink:
// SIGINT, SIGTERM, SIGHUP and SIGXFSZ remove every listed file and then end
// the process by the signal's default action, as if no handler were there.
//
// A name is listed before any signal can see its file half made: callers
// block the signals (BlockedSignals) around creating a file and listing it.
#pragma once

#include <csignal>
#include <string>

namespace platform {

// Lists `path` (relative names stay relative to the working folder, which the
// run never changes). Returns its slot, or -1 when the list is full or the
// name too long for a slot; nothing is listed then.
int list_for_removal(const std::string& path);

// Forgets the name in `slot` without removing its file (a negative slot is
// ignored).
void unlist(int slot);

// Removes every listed file and empties the list.
void remove_listed_files();

// The number of listed names (for tests).
int listed_count();

// Installs the handler for SIGINT, SIGTERM, SIGHUP and SIGXFSZ, once per
// process. A signal that the process was started with ignored stays ignored
// (nohup, a background job): it never ends the run, so there is nothing to
// clean up for it.
void remove_listed_files_on_signals();

// Holds SIGINT, SIGTERM, SIGHUP and SIGXFSZ back for its lifetime; one that
// arrives meanwhile is delivered when the object goes.
class BlockedSignals {
public:
    BlockedSignals();
    ~BlockedSignals();
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;

private:
    sigset_t saved_;
};

}  // namespace platform
