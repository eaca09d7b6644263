// The files a run removes when it ends before its outputs are in place: the
// claimed run index and the temporary output files. The list lives in fixed
// storage, so that a signal handler can walk it with nothing but unlink:
// SIGINT, SIGTERM, SIGHUP and SIGXFSZ remove every listed file and then end
// the process by the signal's default action, as if no handler were there.
//
// Once the run's outputs have taken their names the run is complete, and the
// four signals no longer end it (notes_signals_from_now_on): each one is
// noted on the standard error stream and the run ends as it would have.
//
// A name is listed before any signal can see its file half made: callers
// block the signals (BlockedSignals) around creating a file and listing it.
//
// A file that cannot be removed is named on the standard error stream
// ("Cannot remove <name>: <reason>"); a name already gone needs no word.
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

// Removes the name `path` (a link itself, not what it leads to). True when
// the name is gone, also when it was gone already; otherwise prints
// "Cannot remove <path>: <reason>" on the standard error stream.
bool remove_or_report(const std::string& path);

// Installs the handler for SIGINT, SIGTERM, SIGHUP and SIGXFSZ, once per
// process. A signal that the process was started with ignored stays ignored
// (nohup, a background job): it never ends the run, so there is nothing to
// clean up for it.
void remove_listed_files_on_signals();

// From now on SIGINT, SIGTERM, SIGHUP and SIGXFSZ leave the files alone and
// no longer end the process: each one received prints "Signal N received
// after the run's files were in place; the run is complete" on the standard
// error stream (a write that SIGXFSZ stopped fails as it would with the
// signal ignored). Call with the signals held back (BlockedSignals).
void note_signals_from_now_on();

// Back to removing and ending (the start of a run).
void end_runs_on_signals();

// SIGPIPE is ignored: a write to a standard output whose reader has gone
// fails (EPIPE) as a write to a full device does, and the run goes on. A
// program this one starts gets the default action back.
void ignore_broken_pipe();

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
