// The run's signal handler (signals.h) as the rest of the platform drives
// it. Before the outputs are in place a signal removes the listed files
// (removal_list.h) and ends the process by its default action, as if no
// handler were there. Once the run's outputs have taken their names
// (note_signals_from_now_on) each signal is only noted on the standard error
// stream and the run ends as it would have. A fault of the program itself
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS or SIGABRT made by the
// kernel for one of its instructions, or raised by the program, as abort()
// does) is the exception: the program cannot go on after one, so it ends by
// the signal, and leaves every file where it is. The same signals sent by
// another process are only noted.
#pragma once

#include <csignal>

namespace platform {

// From now on the signals leave the files alone and no longer end the
// process (except a fault of the program itself): each one received prints
// "Signal N received after the run's files were in place; the run is
// complete" on the standard error stream (a write that SIGXFSZ stopped fails
// as it would with the signal ignored). Call with the signals held back.
void note_signals_from_now_on();

// Back to removing and ending (the start of a run).
void end_runs_on_signals();

// Holds every signal of the handler back for its lifetime; one that arrives
// meanwhile is delivered when the object goes. (A fault that the code itself
// causes meanwhile ends the process at once.)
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
