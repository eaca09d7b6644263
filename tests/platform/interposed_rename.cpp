/*
 * Defines renameat2() and link() with C linkage, so this program's calls to them, the platform's
 * included, come here instead of to the C library. Each call first runs a one-shot action set by
 * before_next(), then fails with a preset errno when a refusal is set, and otherwise goes straight
 * to the kernel.
 */
#include "platform/interposed_rename.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

void (*pending_action)() = nullptr;
int no_replace_error = 0;
int link_error = 0;

void run_pending_action() {
    void (*action)() = pending_action;
    // Cleared before the action runs, so a rename or link the action makes itself does not run it
    // again.
    pending_action = nullptr;
    if (action != nullptr) action();
}

}  // namespace

namespace interposed_rename {

void before_next(void (*action)()) { pending_action = action; }

void refuse_no_replace(int error_number) { no_replace_error = error_number; }

void refuse_links(int error_number) { link_error = error_number; }

}  // namespace interposed_rename

extern "C" int renameat2(int old_folder, const char* old_path, int new_folder, const char* new_path,
                         unsigned int flags) noexcept {
    run_pending_action();
    if (no_replace_error != 0 && (flags & RENAME_NOREPLACE) != 0) {
        errno = no_replace_error;
        return -1;
    }
    // Goes through syscall() because a call to renameat2 by name here would reach this function
    // again.
    return static_cast<int>(::syscall(SYS_renameat2, old_folder, old_path, new_folder, new_path, flags));
}

extern "C" int link(const char* from, const char* to) noexcept {
    run_pending_action();
    if (link_error != 0) {
        errno = link_error;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}
