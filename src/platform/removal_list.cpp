#include "platform/removal_list.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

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

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

void signal_set(sigset_t& set) {
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
}

extern "C" void remove_and_resignal(int signal_number) {
    const int saved_errno = errno;
    for (Slot& slot : slots)
        if (slot.used) ::unlink(slot.name);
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
        ::unlink(slots[i].name);
        unlist(i);
    }
}

int listed_count() {
    int n = 0;
    for (const Slot& slot : slots) n += slot.used ? 1 : 0;
    return n;
}

void remove_listed_files_on_signals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int s : kSignals) {
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = remove_and_resignal;
        // Every one of the four waits while the handler walks the list.
        signal_set(action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(s, &action, nullptr);
    }
}

BlockedSignals::BlockedSignals() {
    sigset_t set;
    signal_set(set);
    ::sigprocmask(SIG_BLOCK, &set, &saved_);
}

BlockedSignals::~BlockedSignals() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace platform
