#include "platform/removal_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace platform {

namespace {

constexpr int kSlots = 32;
constexpr std::size_t kNameSize = 4096;

// `used` is set only once the slot is complete and cleared before it
// changes, so a handler that interrupts either never reads half a slot.
struct Slot {
    volatile std::sig_atomic_t used = 0;
    char name[kNameSize] = {};
    bool identity_known = false;  // otherwise the name is removed whatever it leads to
    dev_t device = 0;
    ino_t inode = 0;
    // An inode number freed by a removal is soon given to a new file: where
    // the file system keeps a birth time, it tells the two apart.
    bool birth_known = false;
    long long birth_seconds = 0;
    unsigned birth_nanoseconds = 0;
    bool only_when_empty = false;
};

Slot slots[kSlots];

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

// The birth time of what stands under `path` (a link itself), where the
// file system keeps one; a single system call, as a signal handler may make.
bool birth_time(const char* path, long long& seconds, unsigned& nanoseconds) {
    struct statx st {};
    if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st) != 0) return false;
    if ((st.stx_mask & STATX_BTIME) == 0) return false;
    seconds = st.stx_btime.tv_sec;
    nanoseconds = st.stx_btime.tv_nsec;
    return true;
}

enum class Found { ours, gone, other };

// What the slot's name leads to now, with nothing but lstat and statx: the
// listed file, nothing, or a file that is no longer ours (another run's
// under the same name, or the claim once something was written into it). A name that
// cannot be looked at counts as ours, so that its removal says why it fails.
Found look_at(const Slot& slot) {
    if (!slot.identity_known) return Found::ours;
    struct stat st {};
    if (::lstat(slot.name, &st) != 0) return errno == ENOENT ? Found::gone : Found::ours;
    if (st.st_dev != slot.device || st.st_ino != slot.inode) return Found::other;
    long long seconds = 0;
    unsigned nanoseconds = 0;
    if (slot.birth_known && birth_time(slot.name, seconds, nanoseconds) &&
        (seconds != slot.birth_seconds || nanoseconds != slot.birth_nanoseconds))
        return Found::other;
    if (slot.only_when_empty && (!S_ISREG(st.st_mode) || st.st_size != 0)) return Found::other;
    return Found::ours;
}

// Removes the slot's file when it is still ours. 0 when the name is gone or
// not ours, else the error number of the failed unlink.
int remove_slot_file(const Slot& slot) {
    if (look_at(slot) != Found::ours) return 0;
    if (::unlink(slot.name) == 0 || errno == ENOENT) return 0;
    return errno;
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
    if (!signals_noted) {
        for (Slot& slot : slots) {
            if (!slot.used) continue;
            const int error_number = remove_slot_file(slot);
            if (error_number == 0) continue;
            // strerrordesc_np reads a fixed table: no locale, no allocation.
            const char* reason = ::strerrordesc_np(error_number);
            HandlerLine line;
            line.add("Cannot remove ");
            line.add(slot.name);
            line.add(": ");
            line.add(reason != nullptr ? reason : "Unknown error");
            line.write();
        }
    }
    // The signal stays blocked until the handler returns; then the default
    // action ends the process as the signal would have without us. (A fault
    // would come back anyway when the instruction runs again.)
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    errno = saved_errno;
}

// Fills a free slot; -1 when there is none or the name does not fit.
int fill_slot(const std::string& path, bool identity_known, dev_t device, ino_t inode, bool only_when_empty) {
    if (path.empty() || path.size() >= kNameSize || path.find('\0') != std::string::npos) return -1;
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = slots[i];
        if (slot.used) continue;
        std::memcpy(slot.name, path.c_str(), path.size() + 1);
        slot.identity_known = identity_known;
        slot.device = device;
        slot.inode = inode;
        slot.birth_known = identity_known && birth_time(slot.name, slot.birth_seconds, slot.birth_nanoseconds);
        slot.only_when_empty = only_when_empty;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        slot.used = 1;
        return i;
    }
    return -1;
}

void report_failed_removal(const std::string& path, int error_number) {
    // The standard output first, so that a combined log keeps the order.
    std::cout.flush();
    std::cerr << "Cannot remove " << path << ": " << std::strerror(error_number) << std::endl;
}

}  // namespace

int list_for_removal(const std::string& path) {
    struct stat st {};
    const bool known = ::lstat(path.c_str(), &st) == 0;
    return fill_slot(path, known, known ? st.st_dev : 0, known ? st.st_ino : 0, false);
}

int list_for_removal_while_empty(const std::string& path, dev_t device, ino_t inode) {
    return fill_slot(path, true, device, inode, true);
}

void unlist(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    slots[slot].used = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

bool remove_listed(int slot, const std::string& fallback) {
    if (slot < 0 || slot >= kSlots) return remove_or_report(fallback);
    if (!slots[slot].used) return true;
    // Removed first, unlisted after: a signal in between finds the name gone.
    const int error_number = remove_slot_file(slots[slot]);
    const std::string name = slots[slot].name;
    unlist(slot);
    if (error_number == 0) return true;
    report_failed_removal(name, error_number);
    return false;
}

void remove_listed_files() {
    for (int i = 0; i < kSlots; ++i) remove_listed(i, "");
}

int listed_count() {
    int n = 0;
    for (const Slot& slot : slots) n += slot.used ? 1 : 0;
    return n;
}

bool remove_or_report(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    report_failed_removal(path, errno);
    return false;
}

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
