// The working folder's lock. Runs in one working folder commit one at a
// time, each holding an exclusive lock on the folder meanwhile; a run removes
// its claimed index under the same lock, so that no commit of another run
// lands between its look at the name and its removal.
//
// The folder is opened once per run (open_working_folder, close-on-exec) and
// every lock of the run goes through that one descriptor: the commit's, the
// cleanup's inside it, an output's rename outside the commit (an error
// file's) and the signal handler's try. A lock is held by the open
// descriptor, so a handler that interrupts this process while it holds the
// lock finds the lock its own, where a second descriptor would find it taken
// and wait on itself.
#pragma once

namespace platform {

// Opens the working folder for the run now beginning (the one open before
// goes). What went wrong, if anything, is said by the first lock.
void open_working_folder();

// Holds the lock for the object's lifetime, waiting for another process
// that holds it. Locks nested in one process share the outermost one. When
// the folder cannot be opened or locked (a folder that may not be read, a
// file system without locks) nothing is held and error() says why.
class FolderLock {
public:
    FolderLock();
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // 0 when the lock is held.
    int error() const { return error_; }

private:
    int error_ = 0;
};

// For the signal handler, which may not wait: whether the lock is this
// process's now (it held it already, or took it at once), held by another
// process, or cannot be had at all (nothing to wait for then either).
enum class FolderTry { ours, held_elsewhere, unavailable };
FolderTry try_folder_lock();

}  // namespace platform
