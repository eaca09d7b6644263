// An output file that appears under its name only when it is complete.
//
// The data go into a new file beside the destination, made with exclusive
// creation (close-on-exec) under the first free name "<path>.tmpK"; the file
// is known by its open descriptor, which is held until the file has its name
// or is gone, so that its inode never passes to another file meanwhile.
// commit() checks the stream's error indicator and the close (with stdio
// buffering a write error often shows only at the flush), then renames the
// file into place. On any failure, and when the object goes away
// uncommitted (an exception while the data are written), the temporary file
// is removed: no half-written file ever stands under the destination's
// name, and an earlier file of that name stays as it was. While the file is
// open its temporary name is in the removal list (removal_list.h): a signal
// that ends the process removes it.
//
// The temporary name is renamed or removed only while it still leads to the
// file the descriptor holds, looked at just before (the rename under the
// working folder's lock, as the run's commit does it): another object put
// under that name (a file, a folder, a link) is never renamed nor removed,
// and commit() fails with "cannot rename <temporary> into place: <temporary>
// is no longer the run's file".
//
// While the run holds its outputs back (output_commit.h), commit() checks
// the file the same way but leaves it under its temporary name, staged for
// the run's commit, which then puts it in place with the run's other outputs.
// commit_at_once() puts it in place at once all the same.
//
// A destination that is a device (such as /dev/null or /dev/full, also
// through a symbolic link) is written directly: a rename would replace the
// device or the link to it, and a device cannot hold a half-written file.
// Errors are checked the same way. A destination that is a FIFO or a socket
// is refused (open() fails with "it is a FIFO, not a file or a device"):
// writing into it would wait for a reader, and renaming over it would
// replace something that is not the run's. The device is opened without
// waiting, so a FIFO that takes the name meanwhile is refused too.
//
// A numbered output (OutputName::first_free_number) is always written to a
// temporary file, and its commit gives it at once the first name stem + K,
// K = 1, 2, ..., under which nothing stands, by a rename that never replaces
// anything: where another process takes a name first, the file takes the
// next one. path() then says which it took.
//
// A temporary file that cannot be removed is named on the standard error
// stream ("Cannot remove <name>: <reason>").
#pragma once

#include <cstdio>
#include <string>

namespace platform {

// How an output's name is given: the name itself, or the stem of a
// numbered name.
enum class OutputName { fixed, first_free_number };

class AtomicOutputFile {
public:
    explicit AtomicOutputFile(std::string path, OutputName naming = OutputName::fixed);
    ~AtomicOutputFile();
    AtomicOutputFile(const AtomicOutputFile&) = delete;
    AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;

    // Opens the stream for binary writing. False, with a reason in `error`,
    // when the file cannot be made.
    bool open(std::string& error);

    // The open stream; null before open() and after commit().
    std::FILE* file() const { return file_; }

    // Closes the stream and puts the file in place (or stages it, see
    // above). False, with a reason in `error`, when a write, the close or
    // the rename failed; the temporary file is then gone.
    bool commit(std::string& error);

    // As commit(), but the file takes its name now even while the run holds
    // its outputs back, and is never the run's to remove: for the files a
    // failed run leaves behind to say why it stopped (its error files). A
    // numbered output always takes its name at once, with either call.
    bool commit_at_once(std::string& error);

    // The destination: for a numbered output, the first free name when it
    // was opened, and after either commit the name it took.
    const std::string& path() const { return path_; }
    // The temporary name in use (empty when the destination is written
    // directly or nothing is open).
    const std::string& temporary_path() const { return temporary_path_; }

private:
    bool finish(std::string& error, bool with_the_run);
    bool open_temporary(std::string& error);
    bool take_the_name(std::string& error);
    void discard();

    std::string path_;
    std::string stem_;  // of a numbered output; empty otherwise
    std::string temporary_path_;
    int slot_ = -1;  // of temporary_path_ in the removal list
    int pin_ = -1;   // holds the temporary file's inode until it has its name or is gone
    std::FILE* file_ = nullptr;
};

}  // namespace platform
