#include "platform/signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/internal/handler_line.h"
#include "platform/internal/removal_list.h"
#include "platform/internal/signal_handling.h"

namespace platform {

namespace {

// Set once the run's outputs have their names: a signal is only noted.
volatile std::sig_atomic_t signals_noted = 0;

// The signals whose default action ends the process, less SIGKILL and
// SIGSTOP (which cannot be caught) and SIGPIPE (ignored); the real-time
// signals are added where they are used, since their range is known only at
// run time.
constexpr int kSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,
    SIGALRM, SIGTERM,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
    SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
    SIGSYS,
};

// The faults: raised by the code itself (or by abort()), a program cannot
// go on after them, so they end it even once the run is complete. The same
// signals sent by another process are requests like any other.
bool is_fault(int signal_number) {
    switch (signal_number) {
        case SIGSEGV:
        case SIGBUS:
        case SIGFPE:
        case SIGILL:
        case SIGTRAP:
        case SIGSYS:
        case SIGABRT:
            return true;
        default:
            return false;
    }
}

void signal_set(sigset_t& set) {
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
}

// Whether the signal is a fault of this program: made by the kernel for an
// instruction of ours (a positive code), or raised by the program itself
// (abort()), rather than sent by another process.
bool own_fault(int signal_number, const siginfo_t* info) {
    if (!is_fault(signal_number)) return false;
    return info == nullptr || info->si_code > 0 || info->si_pid == ::getpid();
}

extern "C" void on_run_signal(int signal_number, siginfo_t* info, void*) {
    const int saved_errno = errno;
    if (signals_noted && !own_fault(signal_number, info)) {
        HandlerLine line;
        line.add("Signal ");
        line.add_number(signal_number);
        line.add(" received after the run's files were in place; the run is complete");
        line.write();
        errno = saved_errno;
        return;
    }
    // Once the run is complete its files stay, whatever ends the process.
    if (!signals_noted) remove_listed_files_in_handler();
    // The signal stays blocked until the handler returns; then the default
    // action ends the process as the signal would have without us. (A fault
    // would come back anyway when the instruction runs again.)
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    errno = saved_errno;
}

}  // namespace

void remove_listed_files_on_signals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    const auto install = [](int s) {
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) != 0) return;
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
        struct sigaction action {};
        action.sa_sigaction = on_run_signal;
        // Every one of them waits while the handler walks the list.
        signal_set(action.sa_mask);
        // Once signals are only noted, the call they interrupt goes on.
        action.sa_flags = SA_RESTART | SA_SIGINFO;
        ::sigaction(s, &action, nullptr);
    };
    for (int s : kSignals) install(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) install(s);
}

void note_signals_from_now_on() {
    signals_noted = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void end_runs_on_signals() {
    signals_noted = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void ignore_broken_pipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

BlockedSignals::BlockedSignals() {
    sigset_t set;
    signal_set(set);
    ::sigprocmask(SIG_BLOCK, &set, &saved_);
}

BlockedSignals::~BlockedSignals() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace platform
