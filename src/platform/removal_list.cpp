#include "platform/removal_list.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace platform {

namespace {

constexpr int kSlots = 32;
constexpr std::size_t kNameSize = 4096;

// `used` is set only once the name is complete and cleared before the name
// changes, so a handler that interrupts either never reads half a name.
struct Slot {
    volatile std::sig_atomic_t used = 0;
    char name[kNameSize] = {};
};

Slot slots[kSlots];

// Set once the run's outputs have their names: a signal is only noted.
volatile std::sig_atomic_t signals_noted = 0;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

void signal_set(sigset_t& set) {
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
}

// One line for the standard error stream, built and written with nothing
// but what a signal handler may call.
class HandlerLine {
public:
    void add(const char* text) {
        while (*text != '\0' && size_ < sizeof(text_)) text_[size_++] = *text++;
    }
    void add_number(int value) {
        char digits[12];
        int n = 0;
        unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) add("-");
        while (n > 0 && size_ < sizeof(text_)) text_[size_++] = digits[--n];
    }
    void write() {
        if (size_ < sizeof(text_)) text_[size_++] = '\n';
        else text_[sizeof(text_) - 1] = '\n';
        const char* p = text_;
        std::size_t left = size_;
        while (left > 0) {
            const ssize_t written = ::write(STDERR_FILENO, p, left);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;
            p += written;
            left -= static_cast<std::size_t>(written);
        }
    }

private:
    char text_[kNameSize + 256];
    std::size_t size_ = 0;
};

extern "C" void on_run_signal(int signal_number) {
    const int saved_errno = errno;
    if (signals_noted) {
        HandlerLine line;
        line.add("Signal ");
        line.add_number(signal_number);
        line.add(" received after the run's files were in place; the run is complete");
        line.write();
        errno = saved_errno;
        return;
    }
    for (Slot& slot : slots) {
        if (!slot.used || ::unlink(slot.name) == 0 || errno == ENOENT) continue;
        // strerrordesc_np reads a fixed table: no locale, no allocation.
        const char* reason = ::strerrordesc_np(errno);
        HandlerLine line;
        line.add("Cannot remove ");
        line.add(slot.name);
        line.add(": ");
        line.add(reason != nullptr ? reason : "Unknown error");
        line.write();
    }
    // The signal stays blocked until the handler returns; then the default
    // action ends the process as the signal would have without us.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    errno = saved_errno;
}

}  // namespace

int list_for_removal(const std::string& path) {
    if (path.empty() || path.size() >= kNameSize || path.find('\0') != std::string::npos) return -1;
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = slots[i];
        if (slot.used) continue;
        std::memcpy(slot.name, path.c_str(), path.size() + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        slot.used = 1;
        return i;
    }
    return -1;
}

void unlist(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    slots[slot].used = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void remove_listed_files() {
    for (int i = 0; i < kSlots; ++i) {
        if (!slots[i].used) continue;
        remove_or_report(slots[i].name);
        unlist(i);
    }
}

int listed_count() {
    int n = 0;
    for (const Slot& slot : slots) n += slot.used ? 1 : 0;
    return n;
}

bool remove_or_report(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    const int error_number = errno;
    // The standard output first, so that a combined log keeps the order.
    std::cout.flush();
    std::cerr << "Cannot remove " << path << ": " << std::strerror(error_number) << std::endl;
    return false;
}

void remove_listed_files_on_signals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int s : kSignals) {
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_run_signal;
        // Every one of the four waits while the handler walks the list.
        signal_set(action.sa_mask);
        // Once signals are only noted, the call they interrupt goes on.
        action.sa_flags = SA_RESTART;
        ::sigaction(s, &action, nullptr);
    }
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
