/*
 * Defines unlink() with C linkage in front of the C library's. Each call runs a one-shot action,
 * then raises a one-shot signal, then fails while failures_left is above zero, and otherwise
 * unlinks through the unlinkat system call. For example, fail_next(3, EROFS) makes three calls
 * fail and the fourth unlink.
 */
#include "platform/interposed_unlink.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

volatile std::sig_atomic_t signal_before_next = 0;
volatile std::sig_atomic_t failures_left = 0;
volatile std::sig_atomic_t failure_error = 0;
void (*action_before_next)() = nullptr;

}  // namespace

namespace interposed_unlink {

void raise_before_next(int signal_number) { signal_before_next = signal_number; }

void fail_next(int count, int error_number) {
    failure_error = error_number;
    failures_left = count;
}

void call_before_next(void (*action)()) { action_before_next = action; }

}  // namespace interposed_unlink

extern "C" int unlink(const char* path) noexcept {
    if (action_before_next != nullptr) {
        void (*action)() = action_before_next;
        action_before_next = nullptr;
        action();
    }
    if (signal_before_next != 0) {
        const int signal_number = signal_before_next;
        // Cleared before raising, so an unlink made by the signal's handler does not raise the
        // signal again.
        signal_before_next = 0;
        ::raise(signal_number);
    }
    if (failures_left > 0) {
        failures_left = failures_left - 1;
        errno = failure_error;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}
