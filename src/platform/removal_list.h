// The files a run removes when it ends before its outputs are in place: the
// claimed run index and the temporary output files. The list lives in fixed
// storage, so that a signal handler can walk it with nothing but lstat,
// statx and unlink: every signal whose default action ends the process
// (remove_listed_files_on_signals) removes the listed files and then ends
// the process by that default action, as if no handler were there.
//
// A listed name is removed only while it still leads to the file that was
// listed (same device and inode, and same birth time where the file system
// keeps one, looked at with lstat and statx), and the claimed index only
// while it is still empty besides: once another run has put its own file
// under the name, the name is that run's and stays.
//
// Once the run's outputs have taken their names the run is complete, and the
// signals no longer end it (note_signals_from_now_on): each one is noted on
// the standard error stream and the run ends as it would have. A fault of
// the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS or
// SIGABRT made by the kernel for one of its instructions, or raised by the
// program, as abort() does) is the exception: the program cannot go on
// after one, so it ends by the signal, and leaves every file where it is.
// The same signals sent by another process are only noted.
//
// A name is listed before any signal can see its file half made: callers
// block the signals (BlockedSignals) around creating a file and listing it.
// It is taken off the list only once its file is gone: a signal in between
// finds nothing left to remove.
//
// A file that cannot be removed is named on the standard error stream
// ("Cannot remove <name>: <reason>"); a name already gone needs no word.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>

namespace platform {

// Lists `path` (relative names stay relative to the working folder, which the
// run never changes) with the file that stands there now. Returns its slot,
// or -1 when the list is full or the name too long for a slot; nothing is
// listed then.
int list_for_removal(const std::string& path);

// Lists `path` as the file with this device and inode, to be removed only
// while it is still that file and still empty (the claimed run index).
int list_for_removal_while_empty(const std::string& path, dev_t device, ino_t inode);

// Forgets the name in `slot` without removing its file (a negative slot is
// ignored).
void unlist(int slot);

// Removes the file listed in `slot` when the name still leads to it, then
// takes it off the list. True when the name is gone or no longer ours (it
// stays then); otherwise "Cannot remove <name>: <reason>" is printed on the
// standard error stream. A negative slot removes the name `fallback` itself
// (a file that could not be listed).
bool remove_listed(int slot, const std::string& fallback);

// Removes every listed file and empties the list.
void remove_listed_files();

// The number of listed names (for tests).
int listed_count();

// Removes the name `path` (a link itself, not what it leads to). True when
// the name is gone, also when it was gone already; otherwise prints
// "Cannot remove <path>: <reason>" on the standard error stream.
bool remove_or_report(const std::string& path);

// Installs the handler, once per process, for every signal whose default
// action ends the process: SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT,
// SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
// SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS and the
// real-time signals; not SIGKILL and SIGSTOP, which cannot be caught, nor
// SIGPIPE (ignore_broken_pipe). Only a signal whose action is the default
// one gets it: one the process was started with ignored stays ignored
// (nohup, a background job), so it never ends the run; one that already has
// a handler (a sanitizer's, a profiler's) keeps it.
void remove_listed_files_on_signals();

// From now on the signals leave the files alone and no longer end the
// process (except a fault of the program itself): each one received prints "Signal N received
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

// Holds every signal of remove_listed_files_on_signals back for its
// lifetime; one that arrives meanwhile is delivered when the object goes. (A
// fault that the code itself causes meanwhile ends the process at once.)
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
