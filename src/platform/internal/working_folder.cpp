/*
 * Keeps the run's one descriptor on the working folder and the exclusive flock taken through it.
 * open_working_folder swaps in a new descriptor and records why opening failed; FolderLock locks
 * only at the outermost of nested objects, and inner ones copy its result; try_folder_lock asks
 * without waiting, for the signal handler.
 */
#include "platform/internal/working_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace platform {

namespace {

// Read by the signal handler.
volatile std::sig_atomic_t folder_fd = -1;
int open_error = 0;
int depth = 0;        // of nested FolderLocks
int outer_error = 0;  // the outermost lock's

}  // namespace

void open_working_folder() {
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    open_error = fd < 0 ? errno : 0;
    // The new descriptor is published before the old one closes, so the handler never reads a
    // closed one.
    const int old = folder_fd;
    folder_fd = fd;
    if (old >= 0) ::close(old);
}

FolderLock::FolderLock() {
    if (depth++ > 0) {
        error_ = outer_error;
        return;
    }
    if (folder_fd < 0 && open_error == 0) open_working_folder();
    if (folder_fd < 0) {
        error_ = open_error != 0 ? open_error : EBADF;
    } else {
        // A wait interrupted by a signal is retried.
        while (::flock(folder_fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            break;
        }
    }
    outer_error = error_;
}

FolderLock::~FolderLock() {
    if (--depth > 0) return;
    // Unlocks only when the outermost lock was taken.
    if (error_ == 0) ::flock(folder_fd, LOCK_UN);
}

FolderTry try_folder_lock() {
    const int fd = folder_fd;
    if (fd < 0) return FolderTry::unavailable;
    // flock succeeds again on a descriptor already holding the lock, so a handler interrupting a
    // held FolderLock gets ours.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FolderTry::ours;
    return errno == EWOULDBLOCK ? FolderTry::held_elsewhere : FolderTry::unavailable;
}

}  // namespace platform
