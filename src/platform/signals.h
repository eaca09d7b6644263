// What a signal does to a run. Before the run's outputs are in place, a
// signal that ends the process takes the run's claimed index and temporary
// files with it and then ends the process as it would have; once they are
// in place, the run is complete and a signal is only noted (output_commit.h).
#pragma once

namespace platform {

// Installs the handler, once per process, for every signal whose default
// action ends the process: SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT,
// SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
// SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS and the
// real-time signals the C library leaves to programs (SIGRTMIN to SIGRTMAX);
// not SIGKILL and SIGSTOP, which cannot be caught, nor the signals 32 and 33
// that the C library keeps for itself, nor SIGPIPE (ignore_broken_pipe).
// Only a signal whose action is the default one gets it: one the process
// was started with ignored stays ignored (nohup, a background job), so it
// never ends the run; one that already has a handler (a sanitizer's, a
// profiler's) keeps it.
void remove_listed_files_on_signals();

// SIGPIPE is ignored: a write to a standard output whose reader has gone
// fails (EPIPE) as a write to a full device does, and the run goes on. A
// program this one starts gets the default action back.
void ignore_broken_pipe();

}  // namespace platform
